#pragma once
// Moving a computer's whole store to the office's shared server: the paid answers, the page-key
// memo, and the review with every change of its history, so that no page an office member paid
// for is paid again and no correction loses its trace. What the server holds already stays.
#include <cstddef>
#include <string>

#include "core/reading/store_location.h"

namespace tavilo {

// Of one kind: how many the computer held, and how many of them the server held not before.
struct MovedCount {
    std::size_t found = 0;
    std::size_t added = 0;
};

struct StoreMove {
    MovedCount answers;  // the ledger's
    MovedCount memo;     // page-key memo entries
    MovedCount reviews;  // review records; one not added: the server's record of that cell stands
    MovedCount changes;  // history entries
    std::string server;  // the server's name
};

// Copies from the computer's store to the office's every answer, memo entry and review record
// whose key (a record: page key and field) the office holds none of, and every history entry
// it does not hold (same_change): moving again adds nothing. Each kind is one transaction, the
// answers first, so a failure part way leaves whole kinds moved and the next move does the
// rest. Throws DatabaseError naming the store that failed.
StoreMove move_store(const StoreLocation& computer, const StoreLocation& office);

// move_store from this computer's embedded database to the shared server chosen
// (chosen_store()). Throws DatabaseError when none is chosen or it cannot be reached.
StoreMove move_store_to_shared();

// One line per kind, the ledger's first: "この PC の台帳（5件）から 3件を共有データベース
// host:port/database に取り込みました", then the memo, the review (with how many records the
// server's own kept out) and the history, for tavilo-read and the window alike.
std::string store_move_text(const StoreMove& moved);

}  // namespace tavilo
