#pragma once
// Asks before a run spends beyond what it may: each request of a run passes the gate, and the
// first one past the limit waits for one answer (yes: no more questions; no: the run stops).
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>

namespace tavilo {

// What the person is asked about when the next request would pass the limit.
struct SpendingQuestion {
    long long limit = 0;  // requests the run may make without asking (e.g. free scans left)
    int sent = 0;         // requests this run has started so far
    int pages_left = 0;   // pages of the run not finished yet: at most that many more requests
};

// Called once, on the pool thread whose request would pass the limit, with no lock held. True
// allows every further request of the run. It must return once the stop token is stopped.
using SpendingQuestionCallback = std::function<bool(const SpendingQuestion&, std::stop_token)>;

class SpendingGate {
  public:
    // No limit: every request passes. No callback: the limit is a hard cap.
    SpendingGate(std::optional<long long> limit, SpendingQuestionCallback ask);

    // True when this request may be sent (and counts it); false when the run must not send it:
    // stopped, or the person said no. pages_left is asked only when a question is due.
    bool admit(std::stop_token stop, const std::function<int()>& pages_left);

    int admitted() const;

  private:
    const std::optional<long long> limit_;
    const SpendingQuestionCallback ask_;
    mutable std::mutex lock_;  // guards everything below; never held while asking
    std::condition_variable_any answered_;
    int admitted_ = 0;
    bool asking_ = false;
    std::optional<bool> answer_;
};

}  // namespace tavilo
