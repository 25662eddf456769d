// login: locks the terminal behind a name and password.
#include "admission/admission_report.h"
#include "graphics/console_picture.h"
#include "graphics/graphics.h"
#include "login/config.h"
#include "login/monitor.h"
#include "platform/auth_log.h"
#include "platform/confine.h"
#include "platform/program.h"
#include "store/config.h"
#include "store/program_help.h"
#include "terminal/backend.h"

namespace {

const char* const USAGE =
    "Usage: %s [ANYTHING...]\n"
    "Locks the terminal until a user of the Korvane user list logs in with a\n"
    "name and password. With any argument the screen saver is shown first.\n";

const char* const STATUSES =
    "Exit status: 0 after an admission, 1 when the input ends before one,\n"
    "3 no usable user list.\n";

}  // namespace

int main(int argc, char** argv)
{
    // First of all: a break key typed while the terminal is still in its
    // ordinary modes (as tmux leaves it when it starts the lock) ends nothing.
    ignore_break_keys();
    refuse_core_dumps();
    set_invoked_name(argc > 0 ? argv[0] : nullptr, "login");
    if (answer_help_or_version(argc, argv, USAGE, STATUSES, USER_LIST_PATH))
        return 0;
    // The console's framebuffer for the saver, opened now: a program that
    // confines itself does so after this step (the saver only maps it).
    open_console_framebuffer();
    take_admission_pipe();
    open_auth_log("korvane-login");
    // The attempts earlier logins counted, when a console lock started
    // this one: the count goes on (a killed login gives no fresh one).
    const int attempts_made = take_attempts_made(LOCKOUT_ATTEMPT);
    last_choice_of_oom_killer();  // root's lock only

    // Before the dialogue confines itself: what it and the saver read from
    // the system's files (the time zone, the locale, the terminal's
    // terminfo description), and the saver's debug files.
    read_system_settings();
    prepare_graphics();
    // The monitor, with the dialogue in a process of its own, started
    // before the list's folder is opened (login/monitor.h).
    return run_monitor(argc > 1, attempts_made);
}
