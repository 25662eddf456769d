// The dialogue's side of its judge (judge.h): each question sent to the
// monitor over the socket pair and its answer awaited (judge_channel.h).
// Not the monitor (monitor.cpp).
#include "master/judge_channel.h"

#include <cstdlib>
#include <cstring>

#include "admission/dialogue_process.h"

namespace {

int judge_fd = -1;

// Sends `question` and waits for its answer; without one the dialogue ends
// (its monitor gone, or ending it): nothing is judged here.
master_reply ask(master_question& question)
{
    const bool sent = send_record(judge_fd, &question, sizeof question);
    explicit_bzero(&question, sizeof question);
    master_reply reply{};
    if (!sent || receive_record(judge_fd, &reply, sizeof reply) != sizeof reply)
        std::exit(EXIT_FAILURE);
    reply.last_login[sizeof reply.last_login - 1] = '\0';
    reply.now[sizeof reply.now - 1] = '\0';
    return reply;
}

master_question question_of(master_question_kind kind, const char* name)
{
    master_question question{};
    question.kind = kind;
    if (name != nullptr)
        std::strncpy(question.name, name, sizeof question.name - 1);
    return question;
}

}  // namespace

void use_master_socket(int fd) { judge_fd = fd; }

administrator_answer ask_administrator(const char* name, const password_buffer& password)
{
    master_question question = question_of(ASK_ADMINISTRATOR, name);
    std::memcpy(question.first, password, sizeof question.first);
    const master_reply reply = ask(question);
    administrator_answer answer{};
    answer.verdict = static_cast<administrator_verdict>(reply.verdict);
    std::memcpy(answer.last_login, reply.last_login, sizeof answer.last_login);
    std::memcpy(answer.now, reply.now, sizeof answer.now);
    return answer;
}

target_verdict ask_target(const char* target)
{
    master_question question = question_of(ASK_TARGET, target);
    return static_cast<target_verdict>(ask(question).verdict);
}

int ask_change(const char* target, const password_buffer& first, const password_buffer& second)
{
    master_question question = question_of(ASK_CHANGE, target);
    std::memcpy(question.first, first, sizeof question.first);
    std::memcpy(question.second, second, sizeof question.second);
    return static_cast<int>(ask(question).verdict);
}

int ask_seal()
{
    master_question question = question_of(ASK_SEAL, nullptr);
    return static_cast<int>(ask(question).verdict);
}

int ask_unchanged()
{
    master_question question = question_of(ASK_UNCHANGED, nullptr);
    return static_cast<int>(ask(question).verdict);
}
