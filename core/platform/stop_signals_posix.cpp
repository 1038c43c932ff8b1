#include <pthread.h>
#include <signal.h>

#include "core/platform/stop_signals.h"

namespace tavilo {

namespace {

sigset_t stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

}  // namespace

StopOnSignals::StopOnSignals(std::function<void(int)> on_signal)
    : on_signal_(std::move(on_signal)) {
    const sigset_t set = stop_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    waiter_ = std::thread([this, set] {
        for (;;) {
            int received = 0;
            if (sigwait(&set, &received) != 0) continue;
            if (ending_) return;
            on_signal_(received);
        }
    });
}

StopOnSignals::~StopOnSignals() {
    ending_ = true;
    pthread_kill(waiter_.native_handle(), SIGTERM);  // wakes the waiter, which then ends
    waiter_.join();
    const sigset_t set = stop_signals();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace tavilo
