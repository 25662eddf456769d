// The judge in the dialogue's own process (judge.h), for the tests'
// dialogues: each question judged at once (verdicts.h). Not linked into the
// program, whose judge is its monitor (judge_channel.cpp).
#include "master/judge.h"
#include "master/master.h"
#include "master/verdicts.h"

namespace {

master_judging here;

}  // namespace

administrator_answer ask_administrator(const char* name, const password_buffer& password)
{
    return decide_administrator(here, name, password);
}

target_verdict ask_target(const char* target) { return decide_target(target); }

int ask_change(const char* target, const password_buffer& first, const password_buffer& second)
{
    return decide_change(here, target, first, second);
}

int ask_seal() { return decide_seal(); }

int ask_unchanged() { return MASTER_UNCHANGED; }

int run_master(int attempts_made)
{
    here = master_judging{};
    here.attempt = attempts_made;
    if (!decide_master_start(here, CONFINE_DIALOGUE))
        return MASTER_NO_LIST;
    return run_master_dialogue(false);
}
