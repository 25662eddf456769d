// Korvane in the system: the service unit as installed, checked by systemd
// itself; the build's options in a folder configured before; and the Debian
// package as scripts/package.sh makes it, checked by lintian, its maintainer
// scripts run, unpacked and run.
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "test_helpers.h"

namespace {

struct command_result {
    int status;
    std::string output;  // standard output and error
};

command_result run_command(const std::string& command)
{
    command_result result{-1, ""};
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr)
        return result;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
        result.output.append(buffer, n);
    int status = ::pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

std::string in_quotes(const std::string& text) { return "'" + text + "'"; }

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A fresh folder under /tmp, removed with everything in it.
struct temporary_folder {
    std::string path;
    temporary_folder()
    {
        char pattern[] = "/tmp/korvane-system-XXXXXX";
        if (mkdtemp(pattern) != nullptr)
            path = pattern;
    }
    ~temporary_folder()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

// The test build installed under `prefix`: its one component, so that the
// build's install manifest (the uninstall's list) stays as it is.
command_result install_into(const std::string& prefix)
{
    return run_command(in_quotes(KORVANE_CMAKE) + " --install " + in_quotes(KORVANE_BUILD_DIR) +
                       " --component Unspecified --prefix " + in_quotes(prefix));
}

// A file's content, or "(none)" when it is not there.
std::string content_or_none(const std::string& path)
{
    return std::filesystem::exists(path) ? read_file(path) : std::string("(none)");
}

// ---- The service unit ----------------------------------------------------------------------

TEST(service_unit, is_installed_where_systemd_looks_and_systemd_accepts_it)
{
    temporary_folder prefix;
    command_result install = install_into(prefix.path);
    ASSERT_EQ(install.status, 0) << install.output;

    std::string unit = prefix.path + "/lib/systemd/system/korvane-consolelock.service";
    std::string text = read_file(unit);
    for (std::string line : {"ExecStart=" + prefix.path + "/bin/korvane-consolelock --logind\n",
                             std::string("Restart=on-failure\n"), std::string("WantedBy=multi-user.target\n"),
                             std::string("Documentation=man:korvane-consolelock(8)\n")})
        EXPECT_TRUE(contains(text, line)) << line << " not in:\n" << text;

    // systemd's own check: the unit's syntax, its program, its manual page.
    command_result verify =
        run_command("MANPATH=" + in_quotes(prefix.path + "/share/man") + " systemd-analyze verify " + in_quotes(unit));
    EXPECT_EQ(verify.status, 0) << verify.output;
    EXPECT_EQ(verify.output, "") << "systemd-analyze found fault with the unit";
}

// Confined as systemd-logind is, or better (logind: 2.8), by systemd's own
// measure; and still given what locking needs: the consoles and their
// switching, the list's folder and SysRq's switch to write, the bus.
TEST(service_unit, is_exposed_no_more_than_two_and_keeps_what_the_lock_needs)
{
    temporary_folder prefix;
    command_result install = install_into(prefix.path);
    ASSERT_EQ(install.status, 0) << install.output;
    std::string unit = prefix.path + "/lib/systemd/system/korvane-consolelock.service";

    command_result security =
        run_command("systemd-analyze security --offline=true --no-pager " + in_quotes(unit));
    ASSERT_EQ(security.status, 0) << security.output;
    const std::string overall = "Overall exposure level for korvane-consolelock.service: ";
    std::size_t at = security.output.find(overall);
    ASSERT_NE(at, std::string::npos) << security.output;
    double exposure = std::strtod(security.output.c_str() + at + overall.size(), nullptr);
    EXPECT_LE(exposure, 2.0) << security.output;

    std::string text = read_file(unit);
    for (const char* line : {"CapabilityBoundingSet=CAP_SYS_TTY_CONFIG ", "DeviceAllow=char-tty rw\n",
                             " -/proc/sys/kernel/sysrq\n", "RestrictAddressFamilies=AF_UNIX\n"})
        EXPECT_TRUE(contains(text, line)) << line << " not in:\n" << text;
}

// ---- Build options -----------------------------------------------------------------------

// A folder configured before, for oneself: -DBUILD_TESTING=OFF turns the
// tests and benchmarks off there whatever KORVANE_TESTS and KORVANE_BENCH
// say, and ON has them back; the install leaves out root's console lock and
// its unit, and the folder knows nothing of libsystemd, which only the
// console lock needs.
TEST(build_options, testing_off_counts_in_a_configured_folder_and_the_personal_install_leaves_consolelock_out)
{
    temporary_folder folder;
    std::string configure = in_quotes(KORVANE_CMAKE) + " -S " + in_quotes(KORVANE_SOURCE_DIR) + " -B " +
                            in_quotes(folder.path) + " ";
    auto targets = [&] { return run_command(in_quotes(KORVANE_CMAKE) + " --build " + in_quotes(folder.path) +
                                            " --target help").output; };
    auto cached = [&](const std::string& entry) { return contains(read_file(folder.path + "/CMakeCache.txt"), entry); };

    command_result first = run_command(configure + "-DKORVANE_TESTS=ON -DKORVANE_BENCH=ON -DKORVANE_CONSOLELOCK=OFF "
                                                   "-DKORVANE_DRIVE_C=" + folder.path + "/home/.local/share/korvane");
    ASSERT_EQ(first.status, 0) << first.output;
    ASSERT_TRUE(contains(targets(), "korvane_tests"));
    ASSERT_TRUE(contains(targets(), "saver_bench"));
    EXPECT_FALSE(cached("LIBSYSTEMD")) << "libsystemd looked for without the console lock";
    EXPECT_FALSE(contains(targets(), "consolelock"));

    command_result off = run_command(configure + "-DBUILD_TESTING=OFF");
    ASSERT_EQ(off.status, 0) << off.output;
    EXPECT_TRUE(cached("KORVANE_TESTS:BOOL=ON\n")) << "the choice of the tests is kept for later";
    EXPECT_FALSE(contains(targets(), "korvane_tests"));
    EXPECT_FALSE(contains(targets(), "saver_bench"));

    command_result on = run_command(configure + "-DBUILD_TESTING=ON");
    ASSERT_EQ(on.status, 0) << on.output;
    EXPECT_TRUE(contains(targets(), "korvane_tests"));

    // What the install would put in place, from its generated scripts.
    std::string install_steps;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder.path))
        if (entry.path().filename() == "cmake_install.cmake")
            install_steps += read_file(entry.path().string());
    for (const char* program : {"korvane-login\"", "korvane-master\"", "korvane-userlist\"", "korvane-login.1\"",
                                "korvane-user.lis.5\""})
        EXPECT_TRUE(contains(install_steps, program)) << program;
    EXPECT_FALSE(contains(install_steps, "korvane-consolelock")) << "root's console lock in a personal install";
}

// ---- The Debian package ------------------------------------------------------------------

// What the maintainer scripts asked of systemd's helpers, one call a line.
struct script_run {
    int status;
    std::string output, calls;
};

// Runs a maintainer script as dpkg would, with /var/lib the test's folder,
// systemd running (an empty /run/systemd/system), and deb-systemd-helper,
// deb-systemd-invoke and systemctl stand-ins that write down their calls
// and answer "no" to every question (a first install).
script_run run_maintainer_script(const std::string& work, const std::string& script, const std::string& arguments)
{
    std::string stubs = work + "/stubs", calls = work + "/calls";
    std::filesystem::create_directories(stubs);
    for (const char* name : {"deb-systemd-helper", "deb-systemd-invoke", "systemctl"}) {
        std::string path = stubs + "/" + name;
        std::ofstream(path) << "#!/bin/sh\necho \"" << name << " $*\" >> '" << calls << "'\n"
                            << "case \"$1 $2\" in *debian-installed*|*was-enabled*) exit 1;; esac\nexit 0\n";
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    }
    std::filesystem::remove(calls);
    command_result ran = run_command(
        "unshare -m --propagation private sh -c 'mount --bind \"$0\" /var/lib && mount -t tmpfs none /run && "
        "mkdir -p /run/systemd/system && PATH=\"$1:$PATH\" exec \"$2\" $3' " +
        in_quotes(work + "/var_lib") + " " + in_quotes(stubs) + " " + in_quotes(script) + " " + in_quotes(arguments));
    return {ran.status, ran.output, content_or_none(calls)};
}

TEST(debian_package, made_for_the_system_whatever_the_folder_held_passes_lintian_and_installs_removes_purges)
{
    const std::string package_dir = KORVANE_BUILD_DIR "/package";
    const std::string manifest = KORVANE_BUILD_DIR "/install_manifest.txt";
    const std::string manifest_before = content_or_none(manifest);

    // The package's folder once configured for oneself: a home folder for the
    // list, another prefix, no console lock. Making the package forgets it.
    temporary_folder work;
    const std::string home = "/home/korvane-packager";
    command_result personal = run_command(
        in_quotes(KORVANE_CMAKE) + " -S " + in_quotes(KORVANE_SOURCE_DIR) + " -B " + in_quotes(package_dir) +
        " -DKORVANE_DRIVE_C=" + home + "/.local/share/korvane -DCMAKE_INSTALL_PREFIX=" + home +
        "/.local -DKORVANE_CONSOLELOCK=OFF -DKORVANE_TESTS=OFF -DKORVANE_BENCH=OFF");
    ASSERT_EQ(personal.status, 0) << personal.output;
    command_result built = run_command(in_quotes(KORVANE_CMAKE) + " -DSOURCE_DIR=" + in_quotes(KORVANE_SOURCE_DIR) +
                                       " -DPACKAGE_DIR=" + in_quotes(package_dir) + " -P " +
                                       in_quotes(KORVANE_SOURCE_DIR "/packaging/make_package.cmake"));
    ASSERT_EQ(built.status, 0) << built.output;
    EXPECT_EQ(content_or_none(manifest), manifest_before) << "making the package changed the build's install manifest";

    std::string architecture = run_command("dpkg --print-architecture").output;
    architecture.erase(architecture.find_last_not_of('\n') + 1);
    std::string package = package_dir + "/korvane_" KORVANE_VERSION "_" + architecture + ".deb";
    ASSERT_TRUE(std::filesystem::exists(package)) << built.output;

    // What it holds, and what it needs.
    command_result contents = run_command("dpkg-deb -c " + in_quotes(package));
    ASSERT_EQ(contents.status, 0) << contents.output;
    for (const char* file :
         {"./usr/bin/korvane-login", "./usr/bin/korvane-master", "./usr/bin/korvane-userlist",
          "./usr/bin/korvane-consolelock", "./usr/share/man/man1/korvane-login.1.gz",
          "./usr/share/man/man8/korvane-master.8.gz", "./usr/share/man/man8/korvane-userlist.8.gz",
          "./usr/share/man/man8/korvane-consolelock.8.gz", "./usr/share/man/man5/korvane-user.lis.5.gz",
          "./usr/lib/systemd/system/korvane-consolelock.service", "./usr/share/doc/korvane/copyright"})
        EXPECT_TRUE(contains(contents.output, std::string(file) + "\n")) << file << "\n" << contents.output;
    EXPECT_FALSE(contains(contents.output, "/bin/login\n")) << "the system's login is shadowed";
    command_result depends = run_command("dpkg-deb -f " + in_quotes(package) + " Depends");
    for (const char* library : {"libc6", "libsystemd0", "libstdc++6"})
        EXPECT_TRUE(contains(depends.output, library)) << depends.output;
    EXPECT_TRUE(contains(depends.output, "libtinfo6") || contains(depends.output, "libncursesw6")) << depends.output;

    // Debian's checker, pedantic: no error, no warning, and every other tag
    // it reports explained in docs/system.md.
    command_result lintian = run_command("lintian -I --pedantic " + in_quotes(package));
    EXPECT_EQ(lintian.status, 0) << lintian.output;
    std::string explained = read_file(KORVANE_SOURCE_DIR "/docs/system.md");
    std::istringstream tags(lintian.output);
    for (std::string line; std::getline(tags, line);) {
        if (line.rfind("E: ", 0) == 0 || line.rfind("W: ", 0) == 0 || contains(line, "hardening-")) {
            ADD_FAILURE() << line;
        } else if (line.rfind("I: ", 0) == 0 || line.rfind("P: ", 0) == 0) {
            std::istringstream words(line);
            std::string kind, package_name, tag;
            words >> kind >> package_name >> tag;
            EXPECT_TRUE(contains(explained, "`" + tag + "`")) << "not explained in docs/system.md: " << line;
        }
    }

    // Unpacked into a root of its own, the programs run from there, and
    // nothing names the folder configured for oneself.
    std::string root = work.path + "/root";
    ASSERT_EQ(run_command("dpkg-deb -x " + in_quotes(package) + " " + in_quotes(root)).status, 0);
    command_result version = run_command(in_quotes(root + "/usr/bin/korvane-login") + " --version");
    EXPECT_EQ(version.status, 0) << version.output;
    EXPECT_EQ(version.output.rfind("korvane-login (Korvane) " KORVANE_VERSION "\nconfinement: ", 0), 0u)
        << version.output;
    command_result help = run_command("env -u KORVANE_DRIVE_C " + in_quotes(root + "/usr/bin/korvane-userlist") +
                                      " --help");
    EXPECT_TRUE(contains(help.output, "/var/lib/korvane/user.lis")) << help.output;
    EXPECT_TRUE(contains(read_file(root + "/usr/lib/systemd/system/korvane-consolelock.service"),
                         "ExecStart=/usr/bin/korvane-consolelock --logind\n"));
    command_result named = run_command("grep -rl " + in_quotes(home) + " " + in_quotes(root) + "; zgrep -l " +
                                       in_quotes(home) + " " + in_quotes(root) + "/usr/share/man/man*/*");
    EXPECT_FALSE(contains(named.output, root)) << named.output;

    // The maintainer scripts, as dpkg runs them on install, remove and purge.
    std::string control = work.path + "/control", var_lib = work.path + "/var_lib";
    std::string list_folder = var_lib + "/korvane";
    std::filesystem::create_directory(var_lib);
    ASSERT_EQ(run_command("dpkg-deb -e " + in_quotes(package) + " " + in_quotes(control)).status, 0);
    for (const char* name : {"postinst", "prerm", "postrm"}) {
        std::string script = control + "/" + name;
        ASSERT_TRUE(std::filesystem::exists(script)) << name;
        std::string text = read_file(script);
        EXPECT_EQ(text.rfind("#!/bin/sh\n", 0), 0u) << name;
        EXPECT_TRUE(contains(text, "\nset -e\n")) << name;
        EXPECT_FALSE(contains(text, "@")) << name << ": a placeholder was not filled in";
    }

    // Installing makes the folder of the user list, owner only, and leaves
    // the service as it was: not enabled, not started.
    script_run postinst = run_maintainer_script(work.path, control + "/postinst", "configure");
    ASSERT_EQ(postinst.status, 0) << postinst.output;
    struct stat made {};
    ASSERT_EQ(::stat(list_folder.c_str(), &made), 0) << "postinst made no /var/lib/korvane";
    EXPECT_TRUE(S_ISDIR(made.st_mode));
    EXPECT_EQ(made.st_mode & 07777, 0700u);
    EXPECT_TRUE(contains(postinst.calls, "deb-systemd-helper update-state korvane-consolelock.service\n"))
        << postinst.calls;
    for (const char* never : {"helper enable", "invoke start", "invoke restart", "systemctl enable", "systemctl start"})
        EXPECT_FALSE(contains(postinst.calls, never)) << postinst.calls;

    // Removing stops the service; systemd forgets the unit.
    for (const char* file : {"user.lis", "user.lis.lock", "user.lis.new", "user.lis.new.0123456789abcdef"})
        std::ofstream(list_folder + "/" + file) << "x";
    script_run prerm = run_maintainer_script(work.path, control + "/prerm", "remove");
    ASSERT_EQ(prerm.status, 0) << prerm.output;
    EXPECT_TRUE(contains(prerm.calls, "deb-systemd-invoke stop korvane-consolelock.service\n")) << prerm.calls;
    script_run removed = run_maintainer_script(work.path, control + "/postrm", "remove");
    ASSERT_EQ(removed.status, 0) << removed.output;
    EXPECT_TRUE(contains(removed.calls, "systemctl --system daemon-reload\n")) << removed.calls;
    EXPECT_TRUE(std::filesystem::exists(list_folder + "/user.lis"));

    // Purging removes the service's links and what the programs leave
    // beside the list, and keeps the list; with no list, the folder goes.
    script_run purged = run_maintainer_script(work.path, control + "/postrm", "purge");
    ASSERT_EQ(purged.status, 0) << purged.output;
    EXPECT_TRUE(contains(purged.calls, "deb-systemd-helper purge korvane-consolelock.service\n")) << purged.calls;
    EXPECT_TRUE(std::filesystem::exists(list_folder + "/user.lis")) << "purge removed the user list";
    EXPECT_FALSE(std::filesystem::exists(list_folder + "/user.lis.lock"));
    EXPECT_FALSE(std::filesystem::exists(list_folder + "/user.lis.new"));
    EXPECT_FALSE(std::filesystem::exists(list_folder + "/user.lis.new.0123456789abcdef"))
        << "purge left a save's temporary file of today's name";
    EXPECT_TRUE(contains(purged.output, "rm -r /var/lib/korvane")) << purged.output;
    std::filesystem::remove(list_folder + "/user.lis");
    script_run emptied = run_maintainer_script(work.path, control + "/postrm", "purge");
    ASSERT_EQ(emptied.status, 0) << emptied.output;
    EXPECT_FALSE(std::filesystem::exists(list_folder)) << "purge left the empty folder";
}

}  // namespace
