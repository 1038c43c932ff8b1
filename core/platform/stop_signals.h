#pragma once
// Turns the interrupt and terminate signals (Ctrl+C, a service manager's stop) into an orderly
// stop: a thread of its own waits for them, so no work happens inside a signal handler. On
// Windows the console's events stand for them: Ctrl+C and Ctrl+Break as SIGINT, closing the
// console, logging off and shutting down as SIGTERM.
#include <atomic>
#include <functional>
#include <thread>

namespace tavilo {

class StopOnSignals {
  public:
    // Blocks SIGINT and SIGTERM in the calling thread and in every thread it starts from now
    // on; each one that arrives calls on_signal (with its number) on the waiting thread.
    // Construct it before any other thread starts, and at most one at a time.
    explicit StopOnSignals(std::function<void(int signal)> on_signal);
    // Stops waiting and lets the signals through again.
    ~StopOnSignals();
    StopOnSignals(const StopOnSignals&) = delete;
    StopOnSignals& operator=(const StopOnSignals&) = delete;

  private:
    std::function<void(int)> on_signal_;
    std::atomic<bool> ending_{false};
    std::thread waiter_;
};

}  // namespace tavilo
