// The test's own syslog: a datagram socket that programs started through
// private_log (a mount namespace whose /dev/log is this socket) write to,
// and the entries read back from it.
#pragma once

#include <string>
#include <vector>

#include "pty_session.h"

struct log_entry {
    int facility = -1;
    int priority = -1;
    std::string ident;  // the name before "[pid]: "
    int pid = -1;
    std::string message;
    std::string raw;    // the datagram as it came
};

struct log_socket {
    std::string path;
    int fd = -1;
    std::vector<log_entry> entries;  // every entry read so far, in order

    explicit log_socket(const std::string& folder);
    ~log_socket();
    log_socket(const log_socket&) = delete;
    log_socket& operator=(const log_socket&) = delete;

    // Reads what has come; waits up to `ms` for at least `count` entries in all.
    bool wait_for_entries(std::size_t count, int ms = 3000);

    // Reads until an entry's message is `message`; false when none came in `ms`.
    bool wait_for(const std::string& message, int ms = 3000);

    // Every datagram read, one a line, for failure messages.
    std::string all() const;
};

// The arguments that make pty_session run the built program `name` (with
// `arguments`) with /dev/log bound to `socket_path`.
std::vector<std::string> in_private_log(const std::string& socket_path, const std::string& program,
                                        const std::vector<std::string>& arguments = {});

// The path of the private_log helper.
std::string private_log_path();
