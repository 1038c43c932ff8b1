#include <chrono>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <mutex>

#include "core/platform/stop_signals.h"
#include "core/platform/windows_support.h"

namespace tavilo {

namespace {

// The console calls its handler on a thread of its own for each event; the handler only hands
// the event to the waiter, which calls back as on POSIX.
struct Pending {
    std::mutex lock;  // guards everything below
    std::condition_variable changed;
    std::deque<int> signals;
    bool listening = false;  // a StopOnSignals is alive
};

Pending& pending() {
    static Pending instance;
    return instance;
}

// For closing the console window, logging off and shutting down, Windows ends the process as
// soon as the handler returns (after at most 5 s): the handler waits for the orderly stop,
// which stores the answers in flight and writes what was read, to end first.
constexpr auto CLOSE_GRACE = std::chrono::milliseconds(4500);

BOOL WINAPI on_console_event(DWORD event) {
    const bool interrupt = event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT;
    Pending& state = pending();
    std::unique_lock hold(state.lock);
    if (!state.listening) return FALSE;
    state.signals.push_back(interrupt ? SIGINT : SIGTERM);
    state.changed.notify_all();
    if (!interrupt)
        state.changed.wait_for(hold, CLOSE_GRACE, [&state] { return !state.listening; });
    return TRUE;
}

}  // namespace

StopOnSignals::StopOnSignals(std::function<void(int)> on_signal)
    : on_signal_(std::move(on_signal)) {
    Pending& state = pending();
    {
        std::lock_guard hold(state.lock);
        state.signals.clear();
        state.listening = true;
    }
    SetConsoleCtrlHandler(on_console_event, TRUE);
    waiter_ = std::thread([this, &state] {
        for (;;) {
            int received = 0;
            {
                std::unique_lock hold(state.lock);
                state.changed.wait(hold, [&] { return ending_ || !state.signals.empty(); });
                if (ending_) return;
                received = state.signals.front();
                state.signals.pop_front();
            }
            on_signal_(received);
        }
    });
}

StopOnSignals::~StopOnSignals() {
    Pending& state = pending();
    {
        std::lock_guard hold(state.lock);
        ending_ = true;
        state.listening = false;
        state.changed.notify_all();
    }
    waiter_.join();
    SetConsoleCtrlHandler(on_console_event, FALSE);
}

}  // namespace tavilo
