// master's monitor (monitor.h): holds the list's folder, judges the start,
// the administrator's every attempt and the account named (verdicts.h),
// counts the attempts, does the one edit, and alone decides how the program
// ends. Its dialogue, which reads the keys, runs in a child confined to its
// open terminal (CONFINE_TERMINAL) and asks over a socket pair
// (judge_channel.h); no change is taken from it before this monitor has
// itself admitted the administrator. The monitor never reads the terminal;
// it gives the terminal its modes back at its end. Not the dialogue
// (master.cpp).
#include "master/monitor.h"

#include <poll.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "admission/dialogue_process.h"
#include "master/config.h"
#include "master/judge_channel.h"
#include "master/master.h"
#include "master/verdicts.h"
#include "platform/auth_log.h"
#include "platform/confine.h"
#include "store/list_folder.h"

namespace {

// Whether the dialogue that runs now, or any before it, was started after
// one that ended: it shows the prompt alone.
bool started_again = false;

void reply(int fd, std::uint32_t verdict, const administrator_answer* answer = nullptr)
{
    master_reply sent{};
    sent.verdict = verdict;
    if (answer != nullptr) {
        std::memcpy(sent.last_login, answer->last_login, sizeof sent.last_login);
        std::memcpy(sent.now, answer->now, sizeof sent.now);
    }
    send_record(fd, &sent, sizeof sent);
}

// The dialogue's questions wiped once judged.
struct wiped_question {
    master_question question{};
    ~wiped_question() { explicit_bzero(&question, sizeof question); }
};

constexpr int LOST = -1;          // the dialogue ended before the run's end
constexpr int OUT_OF_ORDER = -2;  // it asked out of order, or malformed

// Answers the dialogue's questions until the run's end (its exit status),
// or until it ends (LOST) or asks out of order (OUT_OF_ORDER). A change,
// the account named and the run's end are taken only once this monitor has
// admitted the administrator in this dialogue.
int serve(int fd, master_judging& state)
{
    for (;;) {
        wiped_question asked;
        master_question& question = asked.question;
        const std::size_t got = receive_record(fd, &question, sizeof question);
        if (got == 0)
            return LOST;
        if (got != sizeof question)
            return OUT_OF_ORDER;
        question.name[sizeof question.name - 1] = '\0';
        question.first[sizeof question.first - 1] = '\0';
        question.second[sizeof question.second - 1] = '\0';
        if (question.kind == ASK_ADMINISTRATOR && !state.admitted) {
            const administrator_answer answer = decide_administrator(state, question.name, question.first);
            reply(fd, answer.verdict, &answer);
            continue;
        }
        if (!state.admitted)
            return OUT_OF_ORDER;
        int status = -1;
        switch (question.kind) {
        case ASK_TARGET:
            reply(fd, decide_target(question.name));
            continue;
        case ASK_CHANGE:
            status = decide_change(state, question.name, question.first, question.second);
            break;
        case ASK_SEAL:
            status = decide_seal();
            break;
        case ASK_UNCHANGED:
            status = MASTER_UNCHANGED;
            break;
        default:
            return OUT_OF_ORDER;
        }
        reply(fd, static_cast<std::uint32_t>(status));
        return status;
    }
}

// The dialogue's process, from the fork on: it holds no descriptor of the
// list's folder, confines itself to its open terminal and asks its judge
// over `fd`.
[[noreturn]] void be_dialogue(int fd)
{
    forget_list_folder();
    if (const confinement done = confine_process(-1, CONFINE_TERMINAL); done.failed_step != nullptr)
        auth_log(AUTH_ERR, "confinement of the master dialogue incomplete: %s: %s", done.failed_step,
                 std::strerror(done.error));
    use_master_socket(fd);
    std::exit(run_master_dialogue(started_again));
}

}  // namespace

int run_master_monitor()
{
    // 1. Before anything: the list's folder held, root its owner, the list
    //    judged usable; refused with the terminal and the list untouched.
    //    Then the monitor is confined to the folder, and takes the run's
    //    one time.
    master_judging state;
    if (!decide_master_start(state, CONFINE_MONITOR))
        return MASTER_NO_LIST;

    // 2. The terminal's modes as they are, to give back at the end whatever
    //    a dialogue did to them; the ending signals end the dialogue first.
    keep_terminal_modes(MASTER_END_WAIT_MS);

    // 3. A dialogue, and again whenever one ends before the run's end or
    //    asks out of order: that ending counts as an attempt and takes the
    //    admission with it; the count goes on. The end of the input ends the
    //    program, seen by the monitor itself.
    for (;;) {
        dialogue_process dialogue;
        if (!start_dialogue_process(dialogue, be_dialogue, "master")) {
            pause_ms(1000);
            continue;
        }
        const int outcome = serve(dialogue.fd, state);

        // 4. The run's end: the dialogue is given a moment to end by
        //    itself, then the status is the monitor's.
        if (outcome >= 0) {
            struct pollfd gone = {dialogue.fd, POLLIN, 0};
            poll(&gone, 1, MASTER_END_WAIT_MS);
            end_dialogue_process(dialogue, SIGKILL, MASTER_END_WAIT_MS);
            give_terminal_modes_back();
            return outcome;
        }
        const int status = end_dialogue_process(dialogue, outcome == LOST ? 0 : SIGKILL, MASTER_END_WAIT_MS);
        if (outcome == LOST && input_ended(status)) {
            give_terminal_modes_back();
            return MASTER_UNCHANGED;
        }
        char how[64];
        if (outcome == OUT_OF_ORDER)
            std::snprintf(how, sizeof how, "asked out of order");
        else
            describe_end(status, how, sizeof how);
        count_lost_master_attempt(state, how);
        pause_after(dialogue, MASTER_RESTART_PAUSE_MS);
        started_again = true;
    }
}
