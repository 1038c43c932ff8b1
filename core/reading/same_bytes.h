#pragma once
// Pages of one run whose bytes are the same: while one of them is being sent, the others wait
// for its answer instead of paying for the same page again.
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>

namespace tavilo {

class SameBytesClaims {
  public:
    // Blocks while another page holds the key, then holds it.
    void claim(const std::string& key);
    // Holds the key if no other page does; false, holding nothing, if one does.
    bool try_claim(const std::string& key);
    void release(const std::string& key);

  private:
    std::mutex lock_;  // guards held_; never held while waiting
    std::condition_variable released_;
    std::set<std::string> held_;
};

// Holds a key for one scope.
class SameBytesClaim {
  public:
    SameBytesClaim(SameBytesClaims& claims, std::string key)
        : claims_(claims), key_(std::move(key)) {
        claims_.claim(key_);
    }
    // Takes over a key that try_claim() has just claimed.
    SameBytesClaim(SameBytesClaims& claims, std::string key, std::adopt_lock_t)
        : claims_(claims), key_(std::move(key)) {}
    ~SameBytesClaim() { claims_.release(key_); }
    SameBytesClaim(const SameBytesClaim&) = delete;
    SameBytesClaim& operator=(const SameBytesClaim&) = delete;

  private:
    SameBytesClaims& claims_;
    std::string key_;
};

}  // namespace tavilo
