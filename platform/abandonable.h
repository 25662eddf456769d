// Work that may block in the kernel for as long as a file server lets it,
// done in a process of its own so that its caller can give up waiting and
// end. An NFS client retries a call in a sleep that only a fatal signal
// ends, and a FUSE file system's caller waits uninterruptibly for as long
// as its server keeps the request: no timer or signal of the caller's cuts
// it short, and a thread left in such a wait keeps its whole process from
// ending. A process of its own is left behind instead: it may wait in the
// kernel as long as the server keeps it, and ends alone when the call
// returns. Not a pool: one short-lived process a call.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <type_traits>
#include <vector>

class abandonable_work;

// What a work's process hands back to its caller once its run has ended:
// its results as bytes, put and got in the same order, and at most one
// descriptor it made for the caller.
class work_answer {
public:
    void put(const void* bytes, std::size_t length);
    template <class T>
    void put_value(const T& value)
    {
        static_assert(std::is_trivially_copyable_v<T>);
        put(&value, sizeof value);
    }
    void put_descriptor(int fd) { fd_ = fd; }

    // In the caller: false when the answer holds fewer bytes than asked.
    bool get(void* bytes, std::size_t length);
    template <class T>
    bool get_value(T& value)
    {
        static_assert(std::is_trivially_copyable_v<T>);
        return get(&value, sizeof value);
    }
    // The descriptor handed back (the caller's now), -1 when none.
    int take_descriptor();

private:
    friend bool run_until(long long deadline_us, std::shared_ptr<abandonable_work> work);
    friend void run_in_own_process(int channel, std::shared_ptr<abandonable_work> work);
    std::vector<unsigned char> bytes_;
    std::size_t taken_ = 0;
    int fd_ = -1;
};

class abandonable_work {
public:
    virtual ~abandonable_work() = default;
    // The work, in its own process (or on a thread of its own) with every
    // signal blocked. It keeps its results (errno included) in the object.
    virtual void run() = 0;
    // After run, when the caller gave up waiting: lets go of what run made
    // that nobody will take now (a descriptor, a lock, a file).
    virtual void abandoned() {}
    // In the work's process after run: its results put in `answer`; and in
    // the caller, its own object given them back in the same order.
    virtual void send_answer(work_answer& answer) { (void)answer; }
    virtual void take_answer(work_answer& answer) { (void)answer; }
    // The one descriptor of the caller's that run uses (its own duplicate
    // of the folder), -1 for none: the work's process keeps it open and
    // closes every other (the terminal among them).
    virtual int descriptor_used() const { return -1; }

    // Before each of the work's steps (numbered upwards from 1 by the
    // work): enters `step`, or false when the caller has given up, and then
    // the step must not be made. The caller's giving up and this look are
    // one moment: a work given up enters no step after the one it is in.
    bool enter_step(int step);
    // In the caller: the last step entered (0: none). Once run_until has
    // returned false it no longer changes: the step the work was given up
    // in.
    int step_reached();

private:
    friend bool run_until(long long deadline_us, std::shared_ptr<abandonable_work> work);
    friend void* run_on_own_thread(void* argument);
    friend bool run_on_thread_until(long long deadline_us, const std::shared_ptr<abandonable_work>& work);
    friend void run_in_own_process(int channel, std::shared_ptr<abandonable_work> work);
    std::mutex guard_;
    std::condition_variable ended_now_;
    bool ended_ = false;
    bool given_up_ = false;
    int step_ = 0;
    int channel_ = -1;  // in the work's process: its caller's socket
};

// Runs `work` in a process of its own (fork, no program started) and waits
// for it until the monotonic moment `deadline_us` (platform/monotonic.h).
// True when it ended by then: its answer is taken into `work`. False when
// it did not: the caller goes on, and the process is left to end alone
// once its calls return, entering no further step and calling abandoned().
// Whatever run uses must therefore be its own (descriptors duplicated,
// buffers inside the object), and what it leaves for the caller goes
// through its answer. Where no process can be had (a confinement that
// refuses it), a thread of its own, whose results are the object's; where
// no thread either, the caller's thread, unbounded: true. A work is run
// once.
bool run_until(long long deadline_us, std::shared_ptr<abandonable_work> work);

// Makes every later work run on a thread of the caller's process instead:
// for tests that watch the work's calls from inside the process
// (tests/recorded_calls.h). Never used by the programs.
void run_works_on_threads(bool on_threads);

// How many works have not ended yet (those given up included, their
// processes reaped as they end): for tests that wait for a late answer's
// end.
int works_under_way();
