// The judge in the dialogue's own process (judge.h), for the tests'
// dialogues: each question judged at once (verdicts.h), the last login
// written straight after an admission. Not linked into the program, whose
// judge is its monitor (judge_channel.cpp).
#include "login/judge.h"
#include "login/login.h"
#include "login/verdicts.h"

namespace {

judging here;

}  // namespace

start_verdict judge_start(bool fresh_line) { return decide_start(here, fresh_line); }

attempt_answer judge_attempt(const char* name, const password_buffer& password)
{
    attempt_answer answer = decide_attempt(here, name, password);
    if (answer.verdict == ATTEMPT_ADMITTED)
        record_last_login(name, password, answer.now);
    return answer;
}

int run_login(bool show_saver_first, int attempts_made)
{
    here = judging{};
    here.attempt = attempts_made;
    return run_dialogue(show_saver_first, false);
}
