// Work that may block in the kernel for as long as a file server lets it,
// done on a thread of its own so that its caller can give up waiting. An
// NFS client retries a call in a sleep that only a fatal signal ends: no
// timer or signal of the caller's cuts it short, but the caller need not
// be inside it. Not a thread pool: one short-lived thread a call.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

class abandonable_work {
public:
    virtual ~abandonable_work() = default;
    // The work, on its own thread with every signal blocked. It keeps its
    // results (errno included: that is its thread's own) in the object.
    virtual void run() = 0;
    // After run, on the same thread, when the caller gave up waiting: lets
    // go of what run made that nobody will take now (a descriptor, a lock,
    // a file).
    virtual void abandoned() {}

    // On the work's thread, before each of its steps (numbered upwards
    // from 1 by the work): enters `step`, or false when the caller has
    // given up, and then the step must not be made. The caller's giving
    // up and this look are one moment: a work given up enters no step
    // after the one it is in.
    bool enter_step(int step);
    // The last step entered (0: none). Once run_until has returned false
    // it no longer changes: the step the work was given up in.
    int step_reached();

private:
    friend bool run_until(long long deadline_us, std::shared_ptr<abandonable_work> work);
    friend void* run_on_own_thread(void* argument);
    std::mutex guard_;
    std::condition_variable ended_now_;
    bool ended_ = false;
    bool given_up_ = false;
    int step_ = 0;
};

// Runs `work` on a thread of its own and waits for it until the monotonic
// moment `deadline_us` (platform/monotonic.h). True when it ended by then:
// its results are the caller's. False when it did not: the caller goes on,
// and the work ends alone, holding the last reference to itself, calling
// abandoned() once run returns. Whatever run uses must therefore be its
// own (descriptors duplicated, buffers inside the object). Where no thread
// can be had, the work runs on the caller's thread, unbounded: true.
// A work is run once.
bool run_until(long long deadline_us, std::shared_ptr<abandonable_work> work);

// How many works have not ended yet (those given up included): for tests
// that wait for a late answer's end.
int works_under_way();
