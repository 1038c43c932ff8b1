#pragma once
// The ledger's entries on an office's shared PostgreSQL server. A claim on a content key is a
// session-level advisory lock of the claiming program's own connection: the server drops it
// the moment that connection ends, so a program that dies, however it dies, frees its pages.
#include <memory>
#include <string>

#include "core/reading/ledger_store.h"

namespace tavilo {

// How long the server takes at most to notice that a computer holding claims vanished without
// closing its connection (power cut, cable pulled): its keep-alive probes go unanswered for
// idle + interval × count seconds, then the session and its claims end. A program that dies
// on a computer that stays up frees its claims at once.
inline constexpr int CLAIM_KEEPALIVE_IDLE_SEC = 20;
inline constexpr int CLAIM_KEEPALIVE_INTERVAL_SEC = 5;
inline constexpr int CLAIM_KEEPALIVE_COUNT = 4;
inline constexpr int CLAIM_LEASE_SEC =
    CLAIM_KEEPALIVE_IDLE_SEC + CLAIM_KEEPALIVE_INTERVAL_SEC * CLAIM_KEEPALIVE_COUNT;
// How often a claim held by another program is tried again.
inline constexpr int CLAIM_RETRY_MS = 50;

// Connects, creating or bringing the tables up to date. Throws DatabaseError naming the server.
std::unique_ptr<LedgerStore> open_shared_ledger_store(const std::string& conninfo);

// The advisory lock number of a content key.
long long claim_number(const std::string& key);

}  // namespace tavilo
