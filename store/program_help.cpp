// --help and --version of the programs that work on the user list. Not the
// version line itself (platform/program.cpp).
#include "store/program_help.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "platform/output.h"
#include "platform/program.h"
#include "store/drive_c.h"

// Only exactly one argument is answered. Any other single argument returns false, and so does any
// other count, leaving the command line to the caller.
bool answer_help_or_version(int argc, char** argv, const char* usage, const char* statuses,
                            const char* dos_list_path)
{
    if (argc != 2)
        return false;
    if (std::strcmp(argv[1], "--version") == 0) {
        print_version();
        return true;
    }
    if (std::strcmp(argv[1], "--help") != 0)
        return false;
    native_path_buffer path;
    path_for_help(dos_list_path, path);
    char text[1024];
    // snprintf returns the untruncated length, so a usage longer than the buffer is cut to 1023
    // bytes, leaving out the terminator. A negative result writes nothing.
    int n = std::snprintf(text, sizeof text, usage, invoked_name());
    if (n > 0)
        write_out(std::string_view(text, n < static_cast<int>(sizeof text) ? static_cast<std::size_t>(n) : sizeof text - 1));
    write_out("\n"
              "  --help     show this help (alone, exactly so)\n"
              "  --version  show the version (alone, exactly so)\n"
              "\n"
              "The user list: ");
    write_out(path);
    write_out("\n"
              "(the folder named by KORVANE_DRIVE_C, else the one fixed at build time).\n"
              "A missing, unreadable or empty list is refused: nobody could log in.\n"
              "\n");
    // `statuses` is written as it stands, not used as a format.
    write_out(statuses);
    return true;
}
