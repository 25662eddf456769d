// Korvane in the system: the service unit as installed, checked by systemd
// itself, and the Debian package made from this build, checked by lintian,
// unpacked and run.
#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "pty_session.h"
#include "test_drive.h"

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

TEST(service_unit, is_installed_where_systemd_looks_and_systemd_accepts_it)
{
    temporary_folder prefix;
    command_result install = run_command(in_quotes(KORVANE_CMAKE) + " --install " + in_quotes(KORVANE_BUILD_DIR) +
                                         " --prefix " + in_quotes(prefix.path));
    ASSERT_EQ(install.status, 0) << install.output;

    std::string unit = prefix.path + "/lib/systemd/system/korvane-consolelock.service";
    std::string text = read_file(unit);
    for (std::string line : {"ExecStart=" + prefix.path + "/bin/korvane-consolelock --logind\n",
                             std::string("Restart=on-failure\n"), std::string("WantedBy=multi-user.target\n"),
                             std::string("Documentation=man:korvane-consolelock(8)\n")})
        EXPECT_NE(text.find(line), std::string::npos) << line << " not in:\n" << text;

    // systemd's own check: the unit's syntax, its program, its manual page.
    command_result verify =
        run_command("MANPATH=" + in_quotes(prefix.path + "/share/man") + " systemd-analyze verify " + in_quotes(unit));
    EXPECT_EQ(verify.status, 0) << verify.output;
    EXPECT_EQ(verify.output, "") << "systemd-analyze found fault with the unit";
}

TEST(debian_package, holds_the_programs_passes_lintian_and_runs_unpacked)
{
    temporary_folder work;
    command_result built = run_command(in_quotes(KORVANE_CPACK) + " -G DEB --config " +
                                       in_quotes(std::string(KORVANE_BUILD_DIR) + "/CPackConfig.cmake") + " -B " +
                                       in_quotes(work.path));
    ASSERT_EQ(built.status, 0) << built.output;
    std::string architecture = run_command("dpkg --print-architecture").output;
    architecture.erase(architecture.find_last_not_of('\n') + 1);
    std::string package = work.path + "/korvane_" KORVANE_VERSION "_" + architecture + ".deb";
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
        EXPECT_NE(contents.output.find(std::string(file) + "\n"), std::string::npos) << file << "\n"
                                                                                     << contents.output;
    EXPECT_EQ(contents.output.find("/bin/login\n"), std::string::npos) << "the system's login is shadowed";
    command_result depends = run_command("dpkg-deb -f " + in_quotes(package) + " Depends");
    for (const char* library : {"libc6", "libsystemd0", "libstdc++6"})
        EXPECT_NE(depends.output.find(library), std::string::npos) << depends.output;
    EXPECT_TRUE(depends.output.find("libtinfo6") != std::string::npos ||
                depends.output.find("libncursesw6") != std::string::npos)
        << depends.output;

    // Debian's checker finds no error.
    command_result lintian = run_command("lintian --fail-on error " + in_quotes(package));
    EXPECT_EQ(lintian.status, 0) << lintian.output;

    // Unpacked into a root of its own, the programs run from there.
    std::string root = work.path + "/root";
    ASSERT_EQ(run_command("dpkg-deb -x " + in_quotes(package) + " " + in_quotes(root)).status, 0);
    command_result version = run_command(in_quotes(root + "/usr/bin/korvane-login") + " --version");
    EXPECT_EQ(version.status, 0) << version.output;
    EXPECT_EQ(version.output.rfind("korvane-login (Korvane) " KORVANE_VERSION "\nconfinement: ", 0), 0u)
        << version.output;
    EXPECT_NE(read_file(root + "/usr/lib/systemd/system/korvane-consolelock.service")
                  .find("ExecStart=/usr/bin/korvane-consolelock --logind\n"),
              std::string::npos);

    // Installing makes the folder of the user list, owner only: the
    // package's postinst, run with /var/lib a folder of the test's own.
    std::string control = work.path + "/control", var_lib = work.path + "/var_lib";
    std::filesystem::create_directory(var_lib);
    ASSERT_EQ(run_command("dpkg-deb -e " + in_quotes(package) + " " + in_quotes(control)).status, 0);
    command_result postinst =
        run_command("unshare -m --propagation private sh -c 'mount --bind \"$0\" /var/lib && sh \"$1\" configure' " +
                    in_quotes(var_lib) + " " + in_quotes(control + "/postinst"));
    ASSERT_EQ(postinst.status, 0) << postinst.output;
    struct stat made {};
    ASSERT_EQ(::stat((var_lib + "/korvane").c_str(), &made), 0) << "postinst made no /var/lib/korvane";
    EXPECT_TRUE(S_ISDIR(made.st_mode));
    EXPECT_EQ(made.st_mode & 07777, 0700u);
}

}  // namespace
