// login's monitor (monitor.h): holds the list's folder, judges the start
// and every attempt (verdicts.h), counts them, writes the auth log and the
// last login, and alone decides how the program ends. Its dialogue, which
// reads the keys and draws, runs in a child confined to its open terminal
// (CONFINE_TERMINAL) and asks over a socket pair (judge_channel.h). The
// monitor never reads the terminal; it keeps the terminal's modes as they
// were and gives them back at its end. Not the dialogue (login.cpp).
#include "login/monitor.h"

#include <poll.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "admission/admission_report.h"
#include "admission/dialogue_process.h"
#include "graphics/console_picture.h"
#include "login/config.h"
#include "login/judge_channel.h"
#include "login/login.h"
#include "login/verdicts.h"
#include "platform/auth_log.h"
#include "platform/confine.h"
#include "store/list_folder.h"

namespace {

// How the program was started, for each dialogue: with the saver first; and
// whether a dialogue before the one running now ended without an admission
// (it shows the prompt alone).
bool show_saver_first = false;
bool started_again = false;

void reply(int fd, std::uint32_t verdict, const attempt_answer* answer = nullptr)
{
    judge_reply sent{};
    sent.verdict = verdict;
    if (answer != nullptr) {
        std::memcpy(sent.last_login, answer->last_login, sizeof sent.last_login);
        std::memcpy(sent.now, answer->now, sizeof sent.now);
    }
    send_record(fd, &sent, sizeof sent);
}

enum dialogue_outcome {
    DIALOGUE_ADMITTED,
    DIALOGUE_REFUSED,       // the list judged unusable: the lock is refused
    DIALOGUE_LOST,          // it ended, or asked out of order: no verdict
    DIALOGUE_OUT_OF_ORDER,  // a question out of order or malformed
};

// Answers the dialogue's questions until a last verdict, or until it ends
// or asks out of order.
dialogue_outcome serve(int fd, judging& state)
{
    bool started = false;
    for (;;) {
        judge_question question{};
        const std::size_t got = receive_record(fd, &question, sizeof question);
        if (got == 0)
            return DIALOGUE_LOST;
        if (got != sizeof question) {
            explicit_bzero(question.password, sizeof question.password);
            return DIALOGUE_OUT_OF_ORDER;
        }
        question.name[sizeof question.name - 1] = '\0';
        question.password[sizeof question.password - 1] = '\0';
        if (question.kind == ASK_START && !started) {
            started = true;
            const start_verdict start = decide_start(state, question.fresh_line != 0);
            reply(fd, start);
            if (start == START_REFUSED)
                return DIALOGUE_REFUSED;
            continue;
        }
        if (question.kind != ASK_ATTEMPT || !started) {
            explicit_bzero(question.password, sizeof question.password);
            return DIALOGUE_OUT_OF_ORDER;
        }
        const attempt_answer answer = decide_attempt(state, question.name, question.password);
        reply(fd, answer.verdict, &answer);
        if (answer.verdict == ATTEMPT_ADMITTED)
            record_last_login(question.name, question.password, answer.now);
        explicit_bzero(question.password, sizeof question.password);
        if (answer.verdict == ATTEMPT_ADMITTED)
            return DIALOGUE_ADMITTED;
        if (answer.verdict == ATTEMPT_UNUSABLE)
            return DIALOGUE_REFUSED;
    }
}

// The dialogue's process, from the fork on (it dies with the monitor):
// it holds no descriptor of the list's folder or the admission pipe,
// confines itself to its open terminal and asks its judge over `fd`.
[[noreturn]] void be_dialogue(int fd)
{
    forget_list_folder();
    drop_admission_pipe();
    // Confined at once: a kernel without Landlock was said by the monitor.
    if (const confinement done = confine_process(-1, CONFINE_TERMINAL); done.failed_step != nullptr)
        auth_log(AUTH_ERR, "confinement of the login dialogue incomplete: %s: %s", done.failed_step,
                 std::strerror(done.error));
    use_judge_socket(fd);
    std::exit(run_dialogue(show_saver_first, started_again));
}

}  // namespace

int run_monitor(bool saver_first, int attempts_made)
{
    // 1. The terminal's modes as they are, and the console's switching, to
    //    give back whatever a dialogue did to them; the ending signals end
    //    the dialogue first.
    show_saver_first = saver_first;
    keep_terminal_modes(DIALOGUE_END_WAIT_MS);
    const bool switching_was_automatic = fb_console_switching_automatic();

    // 2. A dialogue, and again whenever one ends without an admission or
    //    asks out of order: that ending counts as an attempt, the count goes
    //    on, the lock stays. The end of the input ends the program, seen by
    //    the monitor itself.
    judging state;
    state.attempt = attempts_made;
    for (;;) {
        dialogue_process dialogue;
        if (!start_dialogue_process(dialogue, be_dialogue, "login")) {
            pause_ms(1000);
            continue;
        }
        const dialogue_outcome outcome = serve(dialogue.fd, state);

        // 3. The dialogue's end: given time to take the last keys or keep a
        //    refusal in sight after its last verdict, none otherwise.
        if (outcome == DIALOGUE_ADMITTED || outcome == DIALOGUE_REFUSED) {
            struct pollfd gone = {dialogue.fd, POLLIN, 0};
            poll(&gone, 1, outcome == DIALOGUE_ADMITTED ? LAST_WORDS_MS_ADMITTED : LAST_WORDS_MS_REFUSED);
        }
        const int status =
            end_dialogue_process(dialogue, outcome == DIALOGUE_LOST ? 0 : SIGKILL, DIALOGUE_END_WAIT_MS);
        if (outcome == DIALOGUE_ADMITTED || outcome == DIALOGUE_REFUSED) {
            give_terminal_modes_back();
            return outcome == DIALOGUE_ADMITTED ? 0 : LOGIN_NO_LIST;
        }
        if (outcome == DIALOGUE_LOST && input_ended(status)) {
            give_terminal_modes_back();
            return EXIT_FAILURE;
        }
        char how[64];
        if (outcome == DIALOGUE_OUT_OF_ORDER)
            std::snprintf(how, sizeof how, "asked out of order");
        else
            describe_end(status, how, sizeof how);
        count_lost_attempt(state, how);
        // 4. The terminal as the next dialogue needs it: a console that a
        //    dialogue killed in the saver left dark, in graphics mode and
        //    with its switching taken shows text again, as it was found.
        fb_console_give_back(switching_was_automatic);
        pause_after(dialogue, RESTART_PAUSE_MS);
        started_again = true;
    }
}
