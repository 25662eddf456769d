// The records master's dialogue and monitor exchange over their socket pair
// (SOCK_SEQPACKET: one record a message, whole or not at all), and the
// dialogue's end of it. Fixed size; a password crosses once, in the
// question that is judged, and is wiped on both sides once judged.
#pragma once

#include <cstdint>

#include "master/judge.h"

enum master_question_kind : std::uint32_t {
    ASK_ADMINISTRATOR = 1,  // ask_administrator: any number, until one admits
    ASK_TARGET = 2,         // ask_target: after the admission
    ASK_CHANGE = 3,         // ask_change, ask_seal, ask_unchanged: after the
    ASK_SEAL = 4,           // admission, the last question
    ASK_UNCHANGED = 5,
};

struct master_question {
    std::uint32_t kind;
    char name[USER_NAME_MAX + 1];  // the administrator's, or the target's
    password_buffer first;         // the administrator's password, or the new one's first entry
    password_buffer second;        // the new password's second entry
};

struct master_reply {
    std::uint32_t verdict;  // administrator_verdict, target_verdict or the exit status, as asked
    char last_login[LAST_LOGIN_MAX + 1];
    time_text_buffer now;
};

// The dialogue's end of the socket pair: the ask_ functions ask through it.
// A question with no answer (the monitor gone) ends the dialogue's process.
void use_master_socket(int fd);
