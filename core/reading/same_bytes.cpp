#include "core/reading/same_bytes.h"

namespace tavilo {

void SameBytesClaims::claim(const std::string& key) {
    std::unique_lock guard(lock_);
    released_.wait(guard, [&] { return !held_.contains(key); });
    held_.insert(key);
}

bool SameBytesClaims::try_claim(const std::string& key) {
    std::lock_guard guard(lock_);
    return held_.insert(key).second;
}

void SameBytesClaims::release(const std::string& key) {
    {
        std::lock_guard guard(lock_);
        held_.erase(key);
    }
    released_.notify_all();
}

}  // namespace tavilo
