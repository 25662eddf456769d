// A probe of the layers' rule, linked by the layers.platform_links_alone_*
// tests (tests/CMakeLists.txt), never run: an executable of the platform
// alone, with its real or its scripted part, and no terminal. It links only
// when the platform defines all it declares. Not a test of what it does.
#include "platform/auth_log.h"
#include "platform/confine.h"
#include "platform/messages.h"
#include "platform/output.h"
#include "platform/program.h"

int main()
{
    print("%d", console_utf8() ? 1 : 0);
    say_error("%s", "probe");
    print_version();
    write_err(output_lost() ? "lost" : "");
    write_auth_log(AUTH_NOTICE, "probe");
    confine_program(-1, CONFINE_DIALOGUE);
    return 0;
}
