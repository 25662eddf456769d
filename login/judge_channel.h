// The records login's dialogue and monitor exchange over their socket pair
// (SOCK_SEQPACKET: one record a message, whole or not at all), and the
// dialogue's end of it. Fixed size; a password crosses once, in one
// attempt's question, and is wiped on both sides once judged.
#pragma once

#include <cstdint>

#include "login/judge.h"

enum judge_question_kind : std::uint32_t {
    ASK_START = 1,    // judge_start: first, and once
    ASK_ATTEMPT = 2,  // judge_attempt: any number, after the start
};

struct judge_question {
    std::uint32_t kind;
    std::uint32_t fresh_line;  // ASK_START
    char name[USER_NAME_MAX + 1];
    password_buffer password;
};

struct judge_reply {
    std::uint32_t verdict;  // start_verdict or attempt_verdict, as asked
    char last_login[LAST_LOGIN_MAX + 1];
    time_text_buffer now;
};

// The dialogue's end of the socket pair: judge_start and judge_attempt ask
// through it. A question with no answer (the monitor gone) ends the
// dialogue's process.
void use_judge_socket(int fd);
