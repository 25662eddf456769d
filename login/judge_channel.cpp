// The dialogue's side of its judge (judge.h): each question sent to the
// monitor over the socket pair and its answer awaited (judge_channel.h).
// Not the monitor (monitor.cpp).
#include "login/judge_channel.h"

#include <cstdlib>
#include <cstring>

#include "admission/dialogue_process.h"

namespace {

int judge_fd = -1;

// Sends `question` and waits for its answer; without one the dialogue ends
// (its monitor gone, or ending it): nothing is judged here.
judge_reply ask(judge_question& question)
{
    const bool sent = send_record(judge_fd, &question, sizeof question);
    explicit_bzero(question.password, sizeof question.password);
    judge_reply reply{};
    if (!sent || receive_record(judge_fd, &reply, sizeof reply) != sizeof reply)
        std::exit(EXIT_FAILURE);
    reply.last_login[sizeof reply.last_login - 1] = '\0';
    reply.now[sizeof reply.now - 1] = '\0';
    return reply;
}

}  // namespace

void use_judge_socket(int fd) { judge_fd = fd; }

start_verdict judge_start(bool fresh_line)
{
    judge_question question{};
    question.kind = ASK_START;
    question.fresh_line = fresh_line ? 1 : 0;
    return static_cast<start_verdict>(ask(question).verdict);
}

attempt_answer judge_attempt(const char* name, const password_buffer& password)
{
    judge_question question{};
    question.kind = ASK_ATTEMPT;
    std::strncpy(question.name, name, sizeof question.name - 1);
    std::memcpy(question.password, password, sizeof question.password);
    const judge_reply reply = ask(question);
    attempt_answer answer{};
    answer.verdict = static_cast<attempt_verdict>(reply.verdict);
    std::memcpy(answer.last_login, reply.last_login, sizeof answer.last_login);
    std::memcpy(answer.now, reply.now, sizeof answer.now);
    return answer;
}
