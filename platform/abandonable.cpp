// Abandonable work: a detached thread per call, and a wait on a condition
// with a monotonic deadline (platform/abandonable.h).
#include "platform/abandonable.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/monotonic.h"

namespace {

std::atomic<int> under_way{0};

// What the caller and the work's thread share: whether the work ended, and
// whether the caller still waits for it.
struct handover {
    std::shared_ptr<abandonable_work> work;
    std::mutex mutex;
    std::condition_variable ended_now;
    bool ended = false;
    bool given_up = false;
};

void* run_on_own_thread(void* argument)
{
    std::shared_ptr<handover> shared(*static_cast<std::shared_ptr<handover>*>(argument));
    delete static_cast<std::shared_ptr<handover>*>(argument);
    shared->work->run();
    bool given_up;
    {
        std::lock_guard<std::mutex> hold(shared->mutex);
        shared->ended = true;
        given_up = shared->given_up;
    }
    if (given_up)
        shared->work->abandoned();
    else
        shared->ended_now.notify_one();
    shared.reset();
    --under_way;
    return nullptr;
}

// Starts the work's thread with every signal blocked, so that the
// program's signals reach its own thread; false when none can be had.
bool start_thread(const std::shared_ptr<handover>& shared)
{
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0)
        return false;
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    auto* argument = new std::shared_ptr<handover>(shared);
    ++under_way;
    pthread_t thread;
    int error = pthread_create(&thread, &attributes, run_on_own_thread, argument);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    pthread_attr_destroy(&attributes);
    if (error != 0) {
        --under_way;
        delete argument;
    }
    return error == 0;
}

}  // namespace

bool run_until(long long deadline_us, std::shared_ptr<abandonable_work> work)
{
    auto shared = std::make_shared<handover>();
    shared->work = std::move(work);
    if (!start_thread(shared)) {
        shared->work->run();
        return true;
    }
    std::unique_lock<std::mutex> hold(shared->mutex);
    while (!shared->ended) {
        long long left_us = deadline_us - now_us();
        if (left_us <= 0)
            break;
        shared->ended_now.wait_for(hold, std::chrono::microseconds(left_us));
    }
    if (!shared->ended)
        shared->given_up = true;
    return shared->ended;
}

int works_under_way() { return under_way.load(); }
