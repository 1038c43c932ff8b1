// Every connection to the application's database syncs what a checkpoint copies into the file
// before the log is reused or removed, whatever durability it asked for: the checkpoint may
// carry another connection's paid answers. Seen through a file layer that records each write,
// sync and removal the library makes.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/base/json.h"
#include "core/reading/ledger.h"
#include "core/reading/page_memo.h"
#include "support.h"

using namespace tavilo;
using testsupport::TempDir;

namespace {

// What happened to the database file and its log, in order.
struct SyncRecord {
    std::mutex lock;
    bool database_unsynced = false;  // written since its last sync
    int database_writes = 0;
    int log_restarts = 0;  // the log's header written again, or the log removed
    std::vector<std::string> faults;

    void fault(const std::string& what) {
        if (database_unsynced) faults.push_back(what + " while the database file was unsynced");
    }
};
SyncRecord record;

bool ends_with(const std::string& text, const char* suffix) {
    const std::size_t n = std::strlen(suffix);
    return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

// A file of the recording layer: the real file behind it, and what kind it is.
struct RecordingFile {
    sqlite3_file base;  // first: SQLite sees this
    sqlite3_file* real;
    bool is_database;
    bool is_log;
};

sqlite3_vfs* real_vfs = nullptr;
sqlite3_io_methods recording_methods;

sqlite3_file* real_of(sqlite3_file* file) { return reinterpret_cast<RecordingFile*>(file)->real; }
RecordingFile* recording(sqlite3_file* file) { return reinterpret_cast<RecordingFile*>(file); }

int recording_close(sqlite3_file* file) {
    sqlite3_file* real = real_of(file);
    const int code = real->pMethods ? real->pMethods->xClose(real) : SQLITE_OK;
    sqlite3_free(real);
    return code;
}
int recording_read(sqlite3_file* f, void* buffer, int amount, sqlite3_int64 offset) {
    return real_of(f)->pMethods->xRead(real_of(f), buffer, amount, offset);
}
int recording_write(sqlite3_file* f, const void* buffer, int amount, sqlite3_int64 offset) {
    {
        std::lock_guard guard(record.lock);
        if (recording(f)->is_database) {
            record.database_unsynced = true;
            ++record.database_writes;
        } else if (recording(f)->is_log && offset == 0) {
            ++record.log_restarts;
            record.fault("the log began again");
        }
    }
    return real_of(f)->pMethods->xWrite(real_of(f), buffer, amount, offset);
}
int recording_truncate(sqlite3_file* f, sqlite3_int64 size) {
    if (recording(f)->is_log) {
        std::lock_guard guard(record.lock);
        ++record.log_restarts;
        record.fault("the log was cut");
    }
    return real_of(f)->pMethods->xTruncate(real_of(f), size);
}
int recording_sync(sqlite3_file* f, int flags) {
    const int code = real_of(f)->pMethods->xSync(real_of(f), flags);
    if (code == SQLITE_OK && recording(f)->is_database) {
        std::lock_guard guard(record.lock);
        record.database_unsynced = false;
    }
    return code;
}
int recording_size(sqlite3_file* f, sqlite3_int64* size) {
    return real_of(f)->pMethods->xFileSize(real_of(f), size);
}
int recording_lock(sqlite3_file* f, int level) {
    return real_of(f)->pMethods->xLock(real_of(f), level);
}
int recording_unlock(sqlite3_file* f, int level) {
    return real_of(f)->pMethods->xUnlock(real_of(f), level);
}
int recording_check_lock(sqlite3_file* f, int* out) {
    return real_of(f)->pMethods->xCheckReservedLock(real_of(f), out);
}
int recording_control(sqlite3_file* f, int op, void* arg) {
    return real_of(f)->pMethods->xFileControl(real_of(f), op, arg);
}
int recording_sector(sqlite3_file* f) { return real_of(f)->pMethods->xSectorSize(real_of(f)); }
int recording_traits(sqlite3_file* f) {
    return real_of(f)->pMethods->xDeviceCharacteristics(real_of(f));
}
int recording_shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
    return real_of(f)->pMethods->xShmMap(real_of(f), region, size, extend, out);
}
int recording_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
    return real_of(f)->pMethods->xShmLock(real_of(f), offset, n, flags);
}
void recording_shm_barrier(sqlite3_file* f) { real_of(f)->pMethods->xShmBarrier(real_of(f)); }
int recording_shm_unmap(sqlite3_file* f, int remove) {
    return real_of(f)->pMethods->xShmUnmap(real_of(f), remove);
}

int recording_open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out_flags) {
    auto* own = recording(file);
    own->real = static_cast<sqlite3_file*>(sqlite3_malloc(real_vfs->szOsFile));
    if (!own->real) return SQLITE_NOMEM;
    std::memset(own->real, 0, static_cast<std::size_t>(real_vfs->szOsFile));
    const int code = real_vfs->xOpen(real_vfs, name, own->real, flags, out_flags);
    if (code != SQLITE_OK) {
        sqlite3_free(own->real);
        own->base.pMethods = nullptr;
        return code;
    }
    own->is_database = (flags & SQLITE_OPEN_MAIN_DB) != 0;
    own->is_log = (flags & SQLITE_OPEN_WAL) != 0;
    own->base.pMethods = &recording_methods;
    return SQLITE_OK;
}
int recording_delete(sqlite3_vfs*, const char* name, int sync_dir) {
    if (name && ends_with(name, "-wal")) {
        std::lock_guard guard(record.lock);
        ++record.log_restarts;
        record.fault("the log was removed");
    }
    return real_vfs->xDelete(real_vfs, name, sync_dir);
}

sqlite3_vfs recording_vfs;

// Puts the recording layer under every connection opened from now on.
void install_recording_layer() {
    real_vfs = sqlite3_vfs_find(nullptr);
    recording_methods = sqlite3_io_methods{};
    recording_methods.iVersion = 2;
    recording_methods.xClose = recording_close;
    recording_methods.xRead = recording_read;
    recording_methods.xWrite = recording_write;
    recording_methods.xTruncate = recording_truncate;
    recording_methods.xSync = recording_sync;
    recording_methods.xFileSize = recording_size;
    recording_methods.xLock = recording_lock;
    recording_methods.xUnlock = recording_unlock;
    recording_methods.xCheckReservedLock = recording_check_lock;
    recording_methods.xFileControl = recording_control;
    recording_methods.xSectorSize = recording_sector;
    recording_methods.xDeviceCharacteristics = recording_traits;
    recording_methods.xShmMap = recording_shm_map;
    recording_methods.xShmLock = recording_shm_lock;
    recording_methods.xShmBarrier = recording_shm_barrier;
    recording_methods.xShmUnmap = recording_shm_unmap;

    recording_vfs = *real_vfs;
    recording_vfs.iVersion = 1;  // no system-call overrides: every file goes through xOpen
    recording_vfs.szOsFile = static_cast<int>(sizeof(RecordingFile));
    recording_vfs.zName = "recording";
    recording_vfs.xOpen = recording_open;
    recording_vfs.xDelete = recording_delete;
    ASSERT_EQ(sqlite3_vfs_register(&recording_vfs, /*make_default=*/1), SQLITE_OK);
}

MemoEntry memo_entry(int n) {
    return MemoEntry{std::string(64, 'a' + n % 26), 100 + n, 200, false};
}

// The memo commits once per prepared page, so it is often the connection that passes the
// log's automatic checkpoint, copying the ledger's answers into the file.
TEST(DatabaseSync, ACheckpointByTheMemoSyncsTheFileBeforeTheLogBeginsAgain) {
    install_recording_layer();
    TempDir dir;
    const auto database = dir / "tavilo.sqlite3";
    {
        Ledger ledger(database);
        PageMemo memo(database);
        for (int n = 0; n < 5; ++n)
            ledger.put("key" + std::to_string(n), Json(JsonObject{{"n", Json(n)}}), "p.png");
        // Enough memo commits to pass the automatic checkpoint (1,000 log pages) more than once.
        for (int n = 0; n < 3000; ++n) memo.remember("memo" + std::to_string(n), memo_entry(n));
        {
            std::lock_guard guard(record.lock);
            EXPECT_GT(record.log_restarts, 1) << "the memo never checkpointed";
            EXPECT_GT(record.database_writes, 0);
        }
        for (int n = 0; n < 5; ++n) EXPECT_TRUE(ledger.get("key" + std::to_string(n)));
    }  // the last connection to close checkpoints once more and removes the log
    std::lock_guard guard(record.lock);
    EXPECT_TRUE(record.faults.empty())
        << record.faults.size()
        << " times, first: " << (record.faults.empty() ? "" : record.faults.front());
    EXPECT_FALSE(record.database_unsynced);
}

}  // namespace
