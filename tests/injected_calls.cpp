// What a test does to a monitor's dialogue from outside (injected_calls.h):
// /proc for the dialogue and its socket, ptrace for the calls made in its
// place.
#include "injected_calls.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace {

// The session of `pid`, -1 when it is gone.
long session_of(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return -1;
    const std::size_t end_of_name = line.rfind(')');
    if (end_of_name == std::string::npos)
        return -1;
    std::istringstream fields(line.substr(end_of_name + 2));
    std::string state;
    long parent = 0, group = 0, session = -1;
    fields >> state >> parent >> group >> session;
    return session;
}

}  // namespace

pid_t dialogue_of(pid_t monitor)
{
    const std::string path = "/proc/" + std::to_string(monitor) + "/task/" + std::to_string(monitor) + "/children";
    for (int tries = 0; tries < 500; ++tries) {
        std::ifstream children(path);
        pid_t child = -1;
        while (children >> child)
            if (child > 0 && session_of(child) == session_of(monitor))
                return child;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

bool injection_supported()
{
#if defined(__x86_64__)
    return true;
#else
    return false;
#endif
}

#if defined(__x86_64__)

namespace {

// Stops `pid` where it waits in a system call, its registers in `regs`; one
// caught on its way between two calls is let go and caught again.
bool attach(pid_t pid, user_regs_struct& regs)
{
    for (int tries = 0; tries < 100; ++tries) {
        if (ptrace(PTRACE_ATTACH, pid, nullptr, nullptr) != 0)
            return false;
        int status = 0;
        if (waitpid(pid, &status, __WALL) != pid || !WIFSTOPPED(status) ||
            ptrace(PTRACE_GETREGS, pid, nullptr, &regs) != 0)
            return false;
        errno = 0;
        const long code = ptrace(PTRACE_PEEKTEXT, pid, regs.rip - 2, nullptr);
        if (static_cast<long long>(regs.orig_rax) >= 0 && errno == 0 && (code & 0xffff) == 0x050f)
            return true;  // just past a syscall instruction, in its call
        ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

enum call_end { CALL_RETURNED, PROCESS_ENDED, NOT_TRACED };

// Takes the end of `pid`, killed while traced: until the tracer has taken
// it, its parent (the monitor) cannot reap it.
call_end take_end(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, __WALL) == pid && !WIFEXITED(status) && !WIFSIGNALED(status)) {
    }
    return PROCESS_ENDED;
}

// Runs `pid` until the end of the system call it is about to make (other
// stops let go, their signals suppressed), or until it ends in between.
call_end to_call_exit(pid_t pid)
{
    if (ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD) != 0)
        return NOT_TRACED;
    for (int stops = 0; stops < 8; ++stops) {
        int status = 0;
        if (ptrace(PTRACE_SYSCALL, pid, nullptr, nullptr) != 0)
            return errno == ESRCH ? take_end(pid) : NOT_TRACED;
        const pid_t waited = waitpid(pid, &status, __WALL);
        if (waited < 0 && errno == ECHILD)
            return PROCESS_ENDED;
        if (waited != pid)
            return NOT_TRACED;
        if (WIFEXITED(status) || WIFSIGNALED(status))
            return PROCESS_ENDED;
        if (WSTOPSIG(status) != (SIGTRAP | 0x80))
            continue;
        __ptrace_syscall_info info{};
        if (ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info) <= 0)
            return errno == ESRCH ? take_end(pid) : NOT_TRACED;
        if (info.op == PTRACE_SYSCALL_INFO_EXIT)
            return CALL_RETURNED;
    }
    return NOT_TRACED;
}

}  // namespace

bool inject_exit_zero(pid_t pid)
{
    user_regs_struct regs{};
    if (!attach(pid, regs))
        return false;
    regs.rip -= 2;  // the syscall instruction it is in
    regs.orig_rax = static_cast<unsigned long long>(-1);
    regs.rax = SYS_exit_group;
    regs.rdi = 0;
    return ptrace(PTRACE_SETREGS, pid, nullptr, &regs) == 0 && ptrace(PTRACE_DETACH, pid, nullptr, nullptr) == 0;
}

injected_result inject_call(pid_t pid, long number, const long (&arguments)[6], const void* data, std::size_t size)
{
    const injected_result failed{false, 0, false};
    user_regs_struct saved{};
    if (!attach(pid, saved))
        return failed;
    // The data well below the stack pointer (past the red zone), word by word.
    const unsigned long long address = ((saved.rsp - 65536) & ~15ULL);
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (std::size_t at = 0; at < size; at += sizeof(long)) {
        long word = 0;
        std::memcpy(&word, bytes + at, std::min(sizeof word, size - at));
        if (ptrace(PTRACE_POKEDATA, pid, address + at, word) != 0)
            return failed;
    }
    user_regs_struct call = saved;
    call.rip = saved.rip - 2;  // the syscall instruction it is in
    call.orig_rax = static_cast<unsigned long long>(-1);
    call.rax = static_cast<unsigned long long>(number);
    unsigned long long* const registers[6] = {&call.rdi, &call.rsi, &call.rdx, &call.r10, &call.r8, &call.r9};
    for (int i = 0; i < 6; ++i)
        *registers[i] = arguments[i] == DATA_ADDRESS ? address : static_cast<unsigned long long>(arguments[i]);
    if (ptrace(PTRACE_SETREGS, pid, nullptr, &call) != 0)
        return failed;
    const call_end end = to_call_exit(pid);
    if (end == PROCESS_ENDED)
        return {true, 0, true};  // killed in or right after the call, by its monitor say
    if (end != CALL_RETURNED)
        return failed;
    user_regs_struct after{};
    if (ptrace(PTRACE_GETREGS, pid, nullptr, &after) != 0) {
        if (errno != ESRCH)
            return failed;
        take_end(pid);  // killed at the call's end
        return {true, 0, true};
    }
    // Back into the call it was in, from its start.
    saved.rip -= 2;
    saved.rax = saved.orig_rax;
    if (ptrace(PTRACE_SETREGS, pid, nullptr, &saved) != 0 || ptrace(PTRACE_DETACH, pid, nullptr, nullptr) != 0) {
        if (errno != ESRCH)
            return failed;
        take_end(pid);
    }
    return {true, static_cast<long>(after.rax), false};
}

#else

bool inject_exit_zero(pid_t) { return false; }

injected_result inject_call(pid_t, long, const long (&)[6], const void*, std::size_t) { return {false, 0, false}; }

#endif

int seqpacket_socket_of(pid_t pid)
{
    // The SEQPACKET sockets' inodes (type 0005 in /proc/net/unix).
    std::set<std::string> seqpacket;
    std::ifstream table("/proc/net/unix");
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, references, protocol, flags, type, state, inode;
        if (fields >> slot >> references >> protocol >> flags >> type >> state >> inode && type == "0005")
            seqpacket.insert(inode);
    }
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
        if (target.rfind("socket:[", 0) == 0 && seqpacket.count(target.substr(8, target.size() - 9)) != 0)
            return std::stoi(entry.path().filename().string());
    }
    return -1;
}
