// Abandonable work: a process of its own per call (fork, no program
// started) that tells its caller each step it enters and hands its answer
// back over a socket, the caller waiting with a monotonic deadline
// (platform/abandonable.h); a detached thread where no process can be had.
// Not the works.
#include "platform/abandonable.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

#include "platform/monotonic.h"

namespace {

std::atomic<int> threads_under_way{0};
std::atomic<bool> threads_only{false};

// The processes of works given up, reaped as they end. A program gives up
// on a few at most before it ends; past the room, one is no longer counted
// (the system reaps it once the program has ended).
constexpr int LEFT_BEHIND_MAX = 64;
pid_t left_behind[LEFT_BEHIND_MAX];
int left_behind_count = 0;
std::mutex left_behind_guard;

void reap_left_behind()
{
    std::lock_guard<std::mutex> hold(left_behind_guard);
    for (int i = 0; i < left_behind_count;) {
        pid_t ended = waitpid(left_behind[i], nullptr, WNOHANG);
        if (ended == left_behind[i] || (ended < 0 && errno == ECHILD))
            left_behind[i] = left_behind[--left_behind_count];
        else
            ++i;
    }
}

void leave_behind(pid_t pid)
{
    std::lock_guard<std::mutex> hold(left_behind_guard);
    if (left_behind_count < LEFT_BEHIND_MAX)
        left_behind[left_behind_count++] = pid;
}

// What goes over a work's socket: a step asked for (answered by one byte,
// 'y'), or the answer's length, its bytes following.
enum message_kind : int { STEP_ASKED = 1, ANSWER_FOLLOWS = 2 };
struct message {
    message_kind kind;
    int value;  // the step, or the answer's length
};

bool write_all(int fd, const void* bytes, std::size_t length)
{
    const auto* at = static_cast<const unsigned char*>(bytes);
    while (length > 0) {
        ssize_t n = ::write(fd, at, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        at += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

// Reads `length` bytes before `deadline_us`; false on an end, an error or
// the deadline.
bool read_all_until(int fd, void* bytes, std::size_t length, long long deadline_us)
{
    auto* at = static_cast<unsigned char*>(bytes);
    while (length > 0) {
        long long left_us = deadline_us - now_us();
        if (left_us <= 0)
            return false;
        struct pollfd ready = {fd, POLLIN, 0};
        int polled = ::poll(&ready, 1, static_cast<int>(std::min<long long>((left_us + 999) / 1000, INT_MAX)));
        if (polled < 0 && errno == EINTR)
            continue;
        if (polled <= 0)
            continue;
        ssize_t n = ::read(fd, at, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        at += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

// Sends the answer: its header with the descriptor, then its bytes.
bool send_answer(int channel, const std::vector<unsigned char>& bytes, int fd)
{
    message header = {ANSWER_FOLLOWS, static_cast<int>(bytes.size())};
    struct iovec part = {&header, sizeof header};
    struct msghdr sent {};
    sent.msg_iov = &part;
    sent.msg_iovlen = 1;
    alignas(struct cmsghdr) char room[CMSG_SPACE(sizeof(int))] = {};
    if (fd >= 0) {
        sent.msg_control = room;
        sent.msg_controllen = sizeof room;
        struct cmsghdr* control = CMSG_FIRSTHDR(&sent);
        control->cmsg_level = SOL_SOCKET;
        control->cmsg_type = SCM_RIGHTS;
        control->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(control), &fd, sizeof fd);
    }
    ssize_t n;
    do
        n = ::sendmsg(channel, &sent, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(sizeof header))
        return false;
    return bytes.empty() || write_all(channel, bytes.data(), bytes.size());
}

// Receives one header before `deadline_us`, and the descriptor that came
// with it (-1 when none). False on an end, an error or the deadline.
bool receive_header(int channel, message& header, int& fd, long long deadline_us)
{
    fd = -1;
    for (;;) {
        long long left_us = deadline_us - now_us();
        if (left_us <= 0)
            return false;
        struct pollfd ready = {channel, POLLIN, 0};
        int polled = ::poll(&ready, 1, static_cast<int>(std::min<long long>((left_us + 999) / 1000, INT_MAX)));
        if (polled < 0 && errno != EINTR)
            return false;
        if (polled > 0)
            break;
    }
    struct iovec part = {&header, sizeof header};
    struct msghdr got {};
    got.msg_iov = &part;
    got.msg_iovlen = 1;
    alignas(struct cmsghdr) char room[CMSG_SPACE(sizeof(int))] = {};
    got.msg_control = room;
    got.msg_controllen = sizeof room;
    ssize_t n;
    do
        n = ::recvmsg(channel, &got, MSG_CMSG_CLOEXEC);
    while (n < 0 && errno == EINTR);
    for (struct cmsghdr* control = CMSG_FIRSTHDR(&got); n > 0 && control != nullptr;
         control = CMSG_NXTHDR(&got, control))
        if (control->cmsg_level == SOL_SOCKET && control->cmsg_type == SCM_RIGHTS)
            std::memcpy(&fd, CMSG_DATA(control), sizeof fd);
    if (n <= 0)
        return false;
    // The rest of a header cut short, as a stream may.
    return n == static_cast<ssize_t>(sizeof header) ||
           read_all_until(channel, reinterpret_cast<unsigned char*>(&header) + n, sizeof header - static_cast<std::size_t>(n),
                          deadline_us);
}

// In the work's process: no descriptor of the caller's but the socket and
// the one the work uses. Standard input, output and error become a socket
// whose other end is closed: nothing read, anything written refused (a
// sanitizer's report among it), and no terminal held.
void keep_only(int channel, int used)
{
    int sink[2];
    bool have_sink = ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sink) == 0;
    if (have_sink)
        ::close(sink[1]);
    for (int fd = 0; fd <= 2; ++fd) {
        if (fd == channel || fd == used)
            continue;
        ::close(fd);
        if (have_sink)
            (void)::fcntl(sink[0], F_DUPFD, fd);  // the lowest free one: `fd`
    }
    int keep[2] = {std::min(channel, used), std::max(channel, used)};
    unsigned from = 3;
    for (int kept : keep) {
        if (kept < static_cast<int>(from))
            continue;
        if (static_cast<unsigned>(kept) > from && syscall(SYS_close_range, from, static_cast<unsigned>(kept) - 1, 0) != 0)
            for (unsigned fd = from; fd < static_cast<unsigned>(kept); ++fd)
                ::close(static_cast<int>(fd));
        from = static_cast<unsigned>(kept) + 1;
    }
    if (syscall(SYS_close_range, from, ~0U, 0) != 0) {
        long most = sysconf(_SC_OPEN_MAX);
        for (long fd = from; fd < std::min(most, 65536L); ++fd)
            ::close(static_cast<int>(fd));
    }
}

}  // namespace

// ---- The answer ---------------------------------------------------------------

void work_answer::put(const void* bytes, std::size_t length)
{
    const auto* at = static_cast<const unsigned char*>(bytes);
    bytes_.insert(bytes_.end(), at, at + length);
}

bool work_answer::get(void* bytes, std::size_t length)
{
    if (bytes_.size() - taken_ < length)
        return false;
    std::memcpy(bytes, bytes_.data() + taken_, length);
    taken_ += length;
    return true;
}

int work_answer::take_descriptor()
{
    int fd = fd_;
    fd_ = -1;
    return fd;
}

// ---- Steps ----------------------------------------------------------------------

bool abandonable_work::enter_step(int step)
{
    if (channel_ >= 0) {
        // In the work's process: the caller says yes while it waits; a
        // caller that gave up has closed its end.
        message asked = {STEP_ASKED, step};
        char yes = 0;
        if (!write_all(channel_, &asked, sizeof asked))
            return false;
        ssize_t n;
        do
            n = ::read(channel_, &yes, 1);
        while (n < 0 && errno == EINTR);
        if (n != 1 || yes != 'y')
            return false;
        step_ = step;
        return true;
    }
    std::lock_guard<std::mutex> hold(guard_);
    if (given_up_)
        return false;
    step_ = step;
    return true;
}

int abandonable_work::step_reached()
{
    std::lock_guard<std::mutex> hold(guard_);
    return step_;
}

// ---- A process of its own -----------------------------------------------------------

void run_in_own_process(int channel, std::shared_ptr<abandonable_work> work)
{
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_SETMASK, &all, nullptr);
    keep_only(channel, work->descriptor_used());
    (void)setsid();  // and no terminal: a session of its own, none controlling it
    work->channel_ = channel;
    work->run();
    work_answer answer;
    work->send_answer(answer);
    if (!send_answer(channel, answer.bytes_, answer.fd_))
        work->abandoned();
    _exit(0);  // nothing of the caller's runs here: no handler, no flush
}

// ---- A thread of its own ----------------------------------------------------------

void* run_on_own_thread(void* argument)
{
    std::shared_ptr<abandonable_work> work(*static_cast<std::shared_ptr<abandonable_work>*>(argument));
    delete static_cast<std::shared_ptr<abandonable_work>*>(argument);
    work->run();
    bool given_up;
    {
        std::lock_guard<std::mutex> hold(work->guard_);
        work->ended_ = true;
        given_up = work->given_up_;
        if (!given_up)
            work->ended_now_.notify_one();
    }
    if (given_up)
        work->abandoned();
    work.reset();
    --threads_under_way;
    return nullptr;
}

namespace {

// Starts the work's thread with every signal blocked, so that the
// program's signals reach its own thread; false when none can be had.
bool start_thread(const std::shared_ptr<abandonable_work>& work)
{
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0)
        return false;
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    auto* argument = new std::shared_ptr<abandonable_work>(work);
    ++threads_under_way;
    pthread_t thread;
    int error = pthread_create(&thread, &attributes, run_on_own_thread, argument);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    pthread_attr_destroy(&attributes);
    if (error != 0) {
        --threads_under_way;
        delete argument;
    }
    return error == 0;
}

}  // namespace

bool run_on_thread_until(long long deadline_us, const std::shared_ptr<abandonable_work>& work)
{
    if (!start_thread(work)) {
        work->run();
        return true;
    }
    abandonable_work& shared = *work;  // kept alive by `work` for the wait
    std::unique_lock<std::mutex> hold(shared.guard_);
    while (!shared.ended_) {
        long long left_us = deadline_us - now_us();
        if (left_us <= 0)
            break;
        shared.ended_now_.wait_for(hold, std::chrono::microseconds(left_us));
    }
    if (!shared.ended_)
        shared.given_up_ = true;
    return shared.ended_;
}

bool run_until(long long deadline_us, std::shared_ptr<abandonable_work> work)
{
    reap_left_behind();
    int channel[2];
    if (threads_only.load() || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0)
        return run_on_thread_until(deadline_us, work);
    pid_t pid = fork();
    if (pid < 0) {
        ::close(channel[0]);
        ::close(channel[1]);
        return run_on_thread_until(deadline_us, work);
    }
    if (pid == 0) {
        ::close(channel[0]);
        run_in_own_process(channel[1], work);
    }
    ::close(channel[1]);
    const int caller = channel[0];

    // Each step asked for is entered while the deadline has not passed;
    // the answer is taken whole, or the work is given up.
    bool answered = false;
    work_answer answer;
    message header{};
    int fd = -1;
    while (!answered && receive_header(caller, header, fd, deadline_us)) {
        if (header.kind == STEP_ASKED) {
            if (fd >= 0)
                ::close(fd);
            {
                std::lock_guard<std::mutex> hold(work->guard_);
                work->step_ = header.value;
            }
            const char yes = 'y';
            if (!write_all(caller, &yes, 1))
                break;
            continue;
        }
        if (header.kind != ANSWER_FOLLOWS || header.value < 0) {
            if (fd >= 0)
                ::close(fd);
            break;
        }
        answer.bytes_.resize(static_cast<std::size_t>(header.value));
        answer.fd_ = fd;
        answered = read_all_until(caller, answer.bytes_.data(), answer.bytes_.size(), deadline_us);
        if (!answered && fd >= 0)
            ::close(fd);
    }
    ::close(caller);  // a work given up now enters no further step
    if (!answered) {
        std::lock_guard<std::mutex> hold(work->guard_);
        work->given_up_ = true;
        leave_behind(pid);
        return false;
    }
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    work->take_answer(answer);
    int unclaimed = answer.take_descriptor();
    if (unclaimed >= 0)
        ::close(unclaimed);
    return true;
}

void run_works_on_threads(bool on_threads) { threads_only = on_threads; }

int works_under_way()
{
    reap_left_behind();
    std::lock_guard<std::mutex> hold(left_behind_guard);
    return threads_under_way.load() + left_behind_count;
}
