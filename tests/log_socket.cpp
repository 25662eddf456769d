/*
 * Receives syslog datagrams for tests on a socket bound at folder/log, parses each one into a
 * log_entry and keeps the entries in arrival order. wait_for_entries drains whatever is queued
 * without blocking, and wait_for reuses it; both retry through wait_until until their time runs
 * out. The destructor closes the socket and removes its file.
 */
#include "log_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "test_helpers.h"

namespace {

// "<PRI>Mmm dd hh:mm:ss ident[pid]: message", as glibc's syslog sends it.
log_entry parse(const std::string& raw)
{
    log_entry entry;
    entry.raw = raw;
    std::size_t close = raw.find('>');
    if (raw.empty() || raw[0] != '<' || close == std::string::npos)
        return entry;
    // The number between '<' and '>' splits into facility and priority: for "<38>", 38 & ~7 gives
    // 32 and 38 & 7 gives 6.
    int code = std::atoi(raw.substr(1, close - 1).c_str());
    entry.facility = code & ~7;
    entry.priority = code & 7;
    // The 16 is the 15 characters of a stamp such as "Jan 02 03:04:05" plus its space. A text too
    // short for that, or without '[' and "]: ", keeps only raw and the code's fields.
    std::size_t ident_at = close + 1 + 16;  // after the time stamp and its space
    std::size_t bracket = raw.find('[', ident_at);
    std::size_t colon = raw.find("]: ", ident_at);
    if (ident_at > raw.size() || bracket == std::string::npos || colon == std::string::npos)
        return entry;
    entry.ident = raw.substr(ident_at, bracket - ident_at);
    entry.pid = std::atoi(raw.substr(bracket + 1, colon - bracket - 1).c_str());
    entry.message = raw.substr(colon + 3);
    return entry;
}

}  // namespace

log_socket::log_socket(const std::string& folder) : path(folder + "/log")
{
    fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    if (::bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0)
        std::perror(path.c_str());
}

log_socket::~log_socket()
{
    ::close(fd);
    ::unlink(path.c_str());
}

bool log_socket::wait_for_entries(std::size_t count, int ms)
{
    return wait_until(
        [&] {
            struct pollfd ready = {fd, POLLIN, 0};
            // A zero timeout keeps the drain from blocking: it reads each queued datagram and
            // stops once none is waiting.
            while (::poll(&ready, 1, 0) > 0) {
                char datagram[4096];
                ssize_t n = ::recv(fd, datagram, sizeof datagram, 0);
                if (n <= 0)
                    break;
                entries.push_back(parse(std::string(datagram, static_cast<std::size_t>(n))));
            }
            return entries.size() >= count;
        },
        ms);
}

bool log_socket::wait_for(const std::string& message, int ms)
{
    return wait_until(
        [&] {
            // Asking for 0 entries with 0 ms only drains the queue. Every entry kept is then
            // searched, so a message logged before this call also counts.
            wait_for_entries(0, 0);
            for (const log_entry& entry : entries)
                if (entry.message == message)
                    return true;
            return false;
        },
        ms);
}

std::string log_socket::all() const
{
    std::string text;
    for (const log_entry& entry : entries)
        text += entry.raw + "\n";
    return text;
}

// Builds a command line of the socket path, then the program, then its arguments, in that order.
std::vector<std::string> in_private_log(const std::string& socket_path, const std::string& program,
                                        const std::vector<std::string>& arguments)
{
    std::vector<std::string> all = {socket_path, program};
    all.insert(all.end(), arguments.begin(), arguments.end());
    return all;
}

std::string private_log_path() { return program_path("private_log"); }
