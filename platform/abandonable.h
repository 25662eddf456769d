// Work that may block in the kernel for as long as a file server lets it,
// done on a thread of its own so that its caller can give up waiting. An
// NFS client retries a call in a sleep that only a fatal signal ends: no
// timer or signal of the caller's cuts it short, but the caller need not
// be inside it. Not a thread pool: one short-lived thread a call.
#pragma once

#include <memory>

struct abandonable_work {
    virtual ~abandonable_work() = default;
    // The work, on its own thread with every signal blocked. It keeps its
    // results (errno included: that is its thread's own) in the object.
    virtual void run() = 0;
    // After run, on the same thread, when the caller gave up waiting: lets
    // go of what run made that nobody will take now (a descriptor, a lock,
    // a file).
    virtual void abandoned() {}
};

// Runs `work` on a thread of its own and waits for it until the monotonic
// moment `deadline_us` (platform/monotonic.h). True when it ended by then:
// its results are the caller's. False when it did not: the caller goes on,
// and the work ends alone, holding the last reference to itself, calling
// abandoned() once run returns. Whatever run uses must therefore be its
// own (descriptors duplicated, buffers inside the object). Where no thread
// can be had, the work runs on the caller's thread, unbounded: true.
bool run_until(long long deadline_us, std::shared_ptr<abandonable_work> work);

// How many works have not ended yet (those given up included): for tests
// that wait for a late answer's end.
int works_under_way();
