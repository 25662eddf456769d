// What a test does to a monitor's dialogue from outside, as an attacker who
// has taken it would: finds it among the monitor's children, and makes it
// call the kernel where it stands (ptrace, general registers; x86-64 only).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

// The monitor's dialogue once it runs (its child in the monitor's own
// session: the store's work processes have sessions of their own); -1 when
// none came within five seconds.
pid_t dialogue_of(pid_t monitor);

// Whether calls can be injected on this machine (x86-64).
bool injection_supported();

// Makes the stopped-in-a-call `pid` call exit_group(0) where it stands.
bool inject_exit_zero(pid_t pid);

// Makes `pid` call `number` with `arguments` where it stands, `data` copied
// below its stack first (an argument equal to DATA_ADDRESS is its address),
// then lets it go on with the call it was in.
inline constexpr long DATA_ADDRESS = -4096;
struct injected_result {
    bool injected;  // false: the injection itself failed
    long result;    // the call's result (-errno on failure)
    bool ended;     // the process ended in the call or right after it (no result)
};
injected_result inject_call(pid_t pid, long number, const long (&arguments)[6], const void* data = nullptr,
                            std::size_t size = 0);

// The descriptor of `pid`'s SOCK_SEQPACKET socket (the dialogue's end of its
// pair with the monitor), -1 when it has none.
int seqpacket_socket_of(pid_t pid);
