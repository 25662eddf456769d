// Abandonable work: a detached thread per call, and a wait on a condition
// with a monotonic deadline (platform/abandonable.h). Not the works.
#include "platform/abandonable.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>

#include "platform/monotonic.h"

namespace {

std::atomic<int> under_way{0};

}  // namespace

bool abandonable_work::enter_step(int step)
{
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
    --under_way;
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

int works_under_way() { return under_way.load(); }
