#include "core/reading/spending_gate.h"

namespace tavilo {

SpendingGate::SpendingGate(std::optional<long long> limit, SpendingQuestionCallback ask)
    : limit_(limit), ask_(std::move(ask)) {}

bool SpendingGate::admit(std::stop_token stop, const std::function<int()>& pages_left) {
    std::unique_lock guard(lock_);
    for (;;) {
        if (stop.stop_requested()) return false;
        if (!limit_ || admitted_ < *limit_ || answer_ == true) {
            ++admitted_;
            return true;
        }
        if (answer_ == false) return false;
        if (!asking_) break;
        // Another page is asking: its answer decides for this one too.
        answered_.wait(guard, stop, [&] { return !asking_; });
    }
    asking_ = true;
    const SpendingQuestion question{*limit_, admitted_, 0};
    guard.unlock();

    bool yes = false;
    if (ask_) {
        SpendingQuestion asked = question;
        asked.pages_left = pages_left();
        try {
            yes = ask_(asked, stop);
        } catch (...) {
            yes = false;  // no answer is no permission to spend
        }
    }
    guard.lock();
    asking_ = false;
    answer_ = yes && !stop.stop_requested();
    if (*answer_) ++admitted_;
    answered_.notify_all();
    return *answer_;
}

int SpendingGate::admitted() const {
    std::lock_guard guard(lock_);
    return admitted_;
}

}  // namespace tavilo
