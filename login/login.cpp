// The login dialogue (login.h): the prompts until the judge (judge.h) admits
// a listed user, the saver while nobody types. Not the judging (verdicts.cpp)
// and not the start (main.cpp).
#include "login/login.h"

#include <cstring>

#include "login/config.h"
#include "login/judge.h"
#include "login/screen_saver.h"
#include "terminal/backend.h"
#include "terminal/keyboard.h"

namespace {

// Waits at "login: " for the first key of a name, starting the screen saver
// after every IDLE_POLL_LIMIT + 1 polls without one.
void wait_for_first_key()
{
    int idle = 0;
    while (!key_waiting()) {
        sleep_until_key(IDLE_POLL_MS);
        if (key_waiting())
            break;
        if (++idle > IDLE_POLL_LIMIT) {
            run_screen_saver();
            idle = 0;
            print("login: ");
        }
    }
}

// Keeps a refusal to start on a terminal's screen until a key (typed after
// it shows) or REFUSAL_SHOW_MS: tmux and GNU screen redraw the session the
// moment their lock command ends, and the refusal would be gone before it
// was read, the terminal left unlocked. The key is taken.
void hold_refusal_in_sight()
{
    if (!keyboard_is_terminal())
        return;
    ignore_break();  // one key is enough, and no break key ends the wait
    discard_typeahead();
    sleep_until_key(REFUSAL_SHOW_MS);
    discard_typeahead();
}

}  // namespace

int run_dialogue(bool show_saver_first, bool started_again)
{
    // 1. The lock, at once: nothing typed can end the program from here on,
    //    and the banner and the prompt show before the list is read, whatever
    //    its file server does. (With an argument the saver is the lock's
    //    first picture: the banner comes right before it, the prompt after.)
    //    A dialogue started again after one that died shows the prompt alone.
    ignore_break();
    if (started_again) {
        show_saver_first = false;
        print("\nlogin: ");
    } else if (!show_saver_first) {
        print("\nKorvane Login V1.0\n\nlogin: ");
    }

    // 2. The list, behind the lock, judged by the judge (judge.h): a list
    //    read and judged unusable (missing, no records, none with a usable
    //    password) would lock the terminal for good, and is refused in
    //    today's words; at a terminal the refusal stays in sight until a key
    //    or a few seconds, and the terminal's modes are given back when the
    //    program ends. A list whose file server does not answer is no
    //    verdict: the lock stays, and it is judged at the next attempt.
    if (judge_start(!show_saver_first && !started_again) == START_REFUSED) {
        hold_refusal_in_sight();
        return LOGIN_NO_LIST;
    }

    // 3. The terminal is asked what the saver can show, once the lock stays
    //    (a refused lock asks nothing); its answers come while the prompt
    //    waits, and are never keys. The prompt is written again after the
    //    questions, so that the name's echo follows it.
    if (prepare_screen_saver() && !show_saver_first)
        print("\rlogin: ");
    if (show_saver_first) {
        print("\nKorvane Login V1.0\n\n");
        run_screen_saver();
    }

    // 4. Name and password until the judge admits a listed user. Only an
    //    attempt judged against a list read counts: one whose list could not
    //    be read (its file server not answering, say) is said and not
    //    counted. The password is wiped once judged.
    char name[USER_NAME_MAX + 1];
    password_buffer password{};
    attempt_answer answer{};
    bool prompt_shown = !show_saver_first;
    for (;;) {
        if (!prompt_shown)
            print("login: ");
        prompt_shown = false;
        wait_for_first_key();
        read_line(name, USER_NAME_MAX);
        print("\n");
        read_password("Password: ", password);  // a longer one counts by its first PASSWORD_MAX bytes
        answer = judge_attempt(name, password);
        explicit_bzero(password, sizeof password);
        if (answer.verdict == ATTEMPT_ADMITTED)
            break;
        if (answer.verdict == ATTEMPT_UNUSABLE) {
            hold_refusal_in_sight();
            return LOGIN_NO_LIST;
        }
        if (answer.verdict != ATTEMPT_NOT_ANSWERING)
            print("Login incorrect\n");
    }

    // 5. Welcome, with the last login as read at the check. The judge writes
    //    the new one into the list.
    print("Welcome to Korvane\nlast login %s\n", answer.last_login);
    print("Currently: %s\n", answer.now);

    // 6. Keys still coming (typed on after the password, or on their way
    //    through tmux) are taken until the keyboard is quiet: none reaches
    //    the shell or the program the lock gives back.
    drop_keys_until_quiet(ADMISSION_QUIET_MS, ADMISSION_QUIET_LIMIT_MS);
    return 0;
}
