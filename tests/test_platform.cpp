// The platform module on the system it is built for: natively on Linux through CTest, and
// cross-compiled with MinGW-w64 and run under Wine by tests/windows/run. Real files in a
// temporary folder with a Japanese name, real child processes of this very program.
//
// Builds from core/platform/ and core/base/utf8 alone (no Qt, no test support library), so the
// Windows build needs nothing else.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/base/utf8.h"
#include "core/platform/console.h"
#include "core/platform/cp932.h"
#include "core/platform/file_lock.h"
#include "core/platform/folders.h"
#include "core/platform/owner_only.h"
#include "core/platform/recognizer_env.h"
#include "core/platform/stop_signals.h"
#include "core/platform/type_name.h"
#include "core/platform/whole_file.h"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After windows.h.
#include <aclapi.h>
#else
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace fs = std::filesystem;
using namespace tavilo;
using namespace std::chrono_literals;

namespace {

// ---- Helpers: folders, files, environment, child processes ---------------------------------

fs::path u8(std::string_view text) { return path_from_utf8(text); }

// A fresh folder with a Japanese name under the system's temporary folder, removed afterwards.
class Scratch {
  public:
    Scratch() {
        std::random_device random;
        for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
            const fs::path candidate =
                temporary_folder() / u8("tavilo-試験-" + std::to_string(random()));
            if (fs::create_directory(candidate)) path_ = candidate;
        }
        if (path_.empty()) throw std::runtime_error("no temporary folder");
    }
    ~Scratch() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    const fs::path& path() const { return path_; }
    fs::path operator/(std::string_view name) const { return path_ / u8(name); }

  private:
    fs::path path_;
};

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path_text(path));
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void plain_write(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path_text(path));
}

// Names in folder that a write left behind beside its target.
std::vector<std::string> leftovers(const fs::path& folder) {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = path_text(entry.path().filename());
        if (name.find(".tmp-") != std::string::npos) found.push_back(name);
    }
    return found;
}

// Sets (or unsets, with none) an environment variable for its lifetime, in the form the
// platform code reads it (UTF-16 on Windows).
class EnvOverride {
  public:
    EnvOverride(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
        old_ = get();
        set(value);
    }
    ~EnvOverride() { set(old_); }
    EnvOverride(const EnvOverride&) = delete;
    EnvOverride& operator=(const EnvOverride&) = delete;

  private:
#ifdef _WIN32
    static std::wstring wide(std::string_view text) { return u8(text).wstring(); }
    std::optional<std::string> get() const {
        const wchar_t* value = _wgetenv(wide(name_).c_str());
        if (!value) return std::nullopt;
        return path_text(fs::path(value));
    }
    void set(const std::optional<std::string>& value) const {
        // _wputenv_s keeps the C runtime's copy and the process environment alike; an empty
        // value removes the variable there, so an empty one is set on the process only.
        if (value && value->empty()) {
            _wputenv_s(wide(name_).c_str(), L"");
            SetEnvironmentVariableW(wide(name_).c_str(), L"");
        } else {
            _wputenv_s(wide(name_).c_str(), value ? wide(*value).c_str() : L"");
        }
    }
#else
    std::optional<std::string> get() const {
        const char* value = std::getenv(name_.c_str());
        if (!value) return std::nullopt;
        return std::string(value);
    }
    void set(const std::optional<std::string>& value) const {
        if (value)
            ::setenv(name_.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name_.c_str());
    }
#endif

    std::string name_;
    std::optional<std::string> old_;
};

// Waits (polling, bounded) until a child has made a file; false when it never did.
bool appears(const fs::path& path) {
    for (int i = 0; i < 3000; ++i) {
        if (fs::exists(path)) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

bool under_wine() {
#ifdef _WIN32
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version");
#else
    return false;
#endif
}

fs::path this_program() {
#ifdef _WIN32
    std::wstring buffer(32768, L'\0');
    buffer.resize(GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size())));
    return buffer;
#else
    return fs::read_symlink("/proc/self/exe");
#endif
}

// This program started again in a child role (see child_main).
class Child {
  public:
    struct Options {
        bool own_console = false;                // Windows: a console of its own, no window
        std::optional<fs::path> errors_to_file;  // standard error into this file
        bool errors_to_terminal = false;         // POSIX: standard error on a new terminal
    };

    Child(const std::vector<std::string>& role, const Options& options) {
        std::vector<std::string> args = {path_text(this_program()), "--child"};
        args.insert(args.end(), role.begin(), role.end());
#ifdef _WIN32
        std::wstring command;
        for (const std::string& arg : args) command += quoted(u8(arg).wstring()) + L" ";
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        HANDLE errors = INVALID_HANDLE_VALUE;
        if (options.errors_to_file) {
            SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
            errors = CreateFileW(options.errors_to_file->c_str(), GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, CREATE_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
            startup.dwFlags = STARTF_USESTDHANDLES;
            startup.hStdInput = nullptr;
            startup.hStdOutput = errors;
            startup.hStdError = errors;
        }
        PROCESS_INFORMATION process{};
        const BOOL started = CreateProcessW(
            nullptr, command.data(), nullptr, nullptr, errors != INVALID_HANDLE_VALUE,
            options.own_console ? CREATE_NO_WINDOW : 0, nullptr, nullptr, &startup, &process);
        if (errors != INVALID_HANDLE_VALUE) CloseHandle(errors);
        if (!started) throw std::runtime_error("cannot start the child");
        CloseHandle(process.hThread);
        process_ = process.hProcess;
#else
        (void)options.own_console;
        std::vector<char*> argv;
        for (std::string& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        int terminal = -1;
        if (options.errors_to_file)
            posix_spawn_file_actions_addopen(&actions, 2, options.errors_to_file->c_str(),
                                             O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (options.errors_to_terminal) {
            terminal_ = ::posix_openpt(O_RDWR | O_NOCTTY);
            if (terminal_ < 0 || ::grantpt(terminal_) != 0 || ::unlockpt(terminal_) != 0)
                throw std::runtime_error("no pseudo-terminal");
            terminal = ::open(::ptsname(terminal_), O_RDWR | O_NOCTTY);
            posix_spawn_file_actions_adddup2(&actions, terminal, 2);
        }
        // The stop signals at their defaults, as a shell starts a program, whatever this
        // process inherited (a background job ignores SIGINT).
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t defaults, none;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGINT);
        sigaddset(&defaults, SIGTERM);
        sigemptyset(&none);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
        const int failed = posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), environ);
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        if (terminal >= 0) ::close(terminal);
        if (failed) throw std::runtime_error("cannot start the child");
#endif
    }

    ~Child() {
        if (!waited_) {
            kill();
            wait();
        }
#ifdef _WIN32
        CloseHandle(process_);
#else
        if (terminal_ >= 0) ::close(terminal_);
#endif
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // The exit status; -1 when it did not exit on its own.
    int wait() {
        waited_ = true;
#ifdef _WIN32
        WaitForSingleObject(process_, INFINITE);
        DWORD code = 0;
        GetExitCodeProcess(process_, &code);
        return killed_ ? -1 : static_cast<int>(code);
#else
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
    }

    void kill() {
        killed_ = true;
#ifdef _WIN32
        TerminateProcess(process_, 1);
#else
        ::kill(pid_, SIGKILL);
#endif
    }

  private:
#ifdef _WIN32
    // One argument as CommandLineToArgvW reads it back.
    static std::wstring quoted(const std::wstring& arg) {
        std::wstring out = L"\"";
        std::size_t backslashes = 0;
        for (wchar_t c : arg) {
            if (c == L'\\') {
                ++backslashes;
                continue;
            }
            out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
            backslashes = 0;
            out += c;
        }
        out.append(backslashes * 2, L'\\');
        return out + L"\"";
    }
    HANDLE process_ = nullptr;
#else
    pid_t pid_ = -1;
    int terminal_ = -1;
#endif
    bool waited_ = false;
    bool killed_ = false;
};

Child::Options errors_to_file(const fs::path& file) {
    Child::Options options;
    options.errors_to_file = file;
    return options;
}

Child::Options own_console() {
    Child::Options options;
    options.own_console = true;
    return options;
}

[[maybe_unused]] Child::Options errors_to_terminal() {
    Child::Options options;
    options.errors_to_terminal = true;
    return options;
}

int run_child(const std::vector<std::string>& role, const Child::Options& options = {}) {
    Child child(role, options);
    return child.wait();
}

// ---- Who may open a file -------------------------------------------------------------------

struct Access {
    bool owner_may = false;   // the current user is granted access
    bool others_may = false;  // anyone else is
    std::string detail;       // what was found, for the failure message
};

Access access_of(const fs::path& path) {
    Access access;
#ifdef _WIN32
    PACL list = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, &list, nullptr, &descriptor) != ERROR_SUCCESS) {
        access.detail = "no security information";
        return access;
    }
    HANDLE token = nullptr;
    OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<char> user(size);
    GetTokenInformation(token, TokenUser, user.data(), size, &size);
    CloseHandle(token);
    const PSID me = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID system = nullptr;
    AllocateAndInitializeSid(&nt, 1, SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0, 0, 0, 0, &system);
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl(descriptor, &control, &revision);
    const int entries = list ? list->AceCount : -1;
    access.detail = std::to_string(entries) + " entries" +
                    ((control & SE_DACL_PROTECTED) ? ", protected" : ", inheriting");
    if (!list) access.others_may = true;  // no list at all: everyone may
    for (int i = 0; list && i < list->AceCount; ++i) {
        void* entry = nullptr;
        GetAce(list, static_cast<DWORD>(i), &entry);
        const auto* header = static_cast<ACE_HEADER*>(entry);
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
        const PSID sid = &static_cast<ACCESS_ALLOWED_ACE*>(entry)->SidStart;
        if (EqualSid(sid, me)) {
            access.owner_may = true;
        } else if (under_wine() && EqualSid(sid, system)) {
            // Wine keeps no list of its own for files: it makes one up from the Unix mode
            // bits, always with SYSTEM in it.
        } else {
            access.others_may = true;
        }
    }
    FreeSid(system);
    // Windows itself keeps the very list set: one entry, for this user, shielded from the
    // folder's entries.
    if (!under_wine() && (entries != 1 || !(control & SE_DACL_PROTECTED))) access.others_may = true;
    LocalFree(descriptor);
#else
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        access.detail = "cannot stat";
        return access;
    }
    const unsigned mode = status.st_mode & 07777;
    access.owner_may = (mode & 0600) == 0600;
    access.others_may = (mode & 0077) != 0;
    char octal[8];
    std::snprintf(octal, sizeof octal, "%04o", mode);
    access.detail = std::string("mode ") + octal;
#endif
    return access;
}

#define EXPECT_OWNER_ONLY(path)                                               \
    do {                                                                      \
        const Access access = access_of(path);                                \
        EXPECT_TRUE(access.owner_may && !access.others_may) << access.detail; \
    } while (0)

// ---- A reader holding a file open ----------------------------------------------------------

#ifdef _WIN32
constexpr unsigned SHARE_READ = FILE_SHARE_READ;
constexpr unsigned SHARE_READ_DELETE = FILE_SHARE_READ | FILE_SHARE_DELETE;
#else
constexpr unsigned SHARE_READ = 0;  // POSIX has no sharing modes: every reader shares all
#endif

class Holder {
  public:
    Holder(const fs::path& path, [[maybe_unused]] unsigned share) {
#ifdef _WIN32
        file_ = CreateFileW(path.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file_ == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot hold the file");
#else
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) throw std::runtime_error("cannot hold the file");
#endif
    }
    ~Holder() { close(); }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;

    // The bytes of the file this holder opened, from its start.
    std::string read_all() {
        std::string bytes;
        char buffer[4096];
#ifdef _WIN32
        SetFilePointer(file_, 0, nullptr, FILE_BEGIN);
        DWORD got = 0;
        while (ReadFile(file_, buffer, sizeof buffer, &got, nullptr) && got > 0)
            bytes.append(buffer, got);
#else
        for (off_t at = 0;;) {
            const ssize_t got = ::pread(fd_, buffer, sizeof buffer, at);
            if (got <= 0) break;
            bytes.append(buffer, static_cast<std::size_t>(got));
            at += got;
        }
#endif
        return bytes;
    }

    void close() {
#ifdef _WIN32
        if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
        file_ = INVALID_HANDLE_VALUE;
#else
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
#endif
    }

  private:
#ifdef _WIN32
    HANDLE file_ = INVALID_HANDLE_VALUE;
#else
    int fd_ = -1;
#endif
};

// ---- Roles of this program as a child process ----------------------------------------------

void raise_stop([[maybe_unused]] int signal) {
#ifdef _WIN32
    GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);  // to every process of this console: this one
#else
    ::kill(::getpid(), signal);
#endif
}

int child_main(const std::vector<std::string>& args) {
    // args: program, "--child", role, parameters…
    const std::string role = args.size() > 2 ? args[2] : "";
    auto param = [&](std::size_t i) { return u8(args.at(3 + i)); };
    if (role == "hold-lock") {  // LOCK READY RELEASE
        const FileLock lock(param(0));
        write_file_whole(param(1), "ready");
        return appears(param(2)) ? 0 : 3;
    }
    if (role == "hold-lock-forever") {  // LOCK READY
        const FileLock lock(param(0));
        write_file_whole(param(1), "ready");
        std::this_thread::sleep_for(120s);
        return 0;
    }
    if (role == "count") {  // LOCK COUNTER TIMES: read, add one, write back, under the lock
        const int times = std::stoi(args.at(5));
        for (int i = 0; i < times; ++i) {
            const FileLock lock(param(0));
            const int count = std::stoi(read_file(param(1)));
            write_file_whole(param(1), std::to_string(count + 1));
        }
        return 0;
    }
    if (role == "echo-arguments") {  // OUT ARGUMENTS…: writes the arguments as they arrived
        std::string text;
        for (std::size_t i = 4; i < args.size(); ++i) text += args[i] + "\n";
        write_file_whole(param(0), text);
        return 0;
    }
    if (role == "console") {
        prepare_console();
        return stderr_is_terminal() ? 1 : 0;
    }
    if (role == "stop-signal") {  // SIGNAL: exits with the number the callback got
        std::mutex lock;
        std::condition_variable arrived;
        int received = 0;
        const StopOnSignals stop([&](int signal) {
            std::lock_guard hold(lock);
            received = signal;
            arrived.notify_all();
        });
        raise_stop(std::stoi(args.at(3)));
        std::unique_lock hold(lock);
        arrived.wait_for(hold, 20s, [&] { return received != 0; });
        return received ? received : 99;
    }
    return 100;
}

// ---- Whole-file writes ---------------------------------------------------------------------

struct WholeCase {
    const char* name;
    const char* target;  // below the scratch folder
    std::optional<std::string> earlier;
    std::string bytes;
};

TEST(WholeFile, ReplacesOrCreatesWholeWithNothingLeftBeside) {
    const std::vector<WholeCase> cases = {
        {"new file in new folders", "請求書/2024年/結果.csv", std::nullopt, "日付,金額\r\n"},
        {"longer file made shorter", "台帳.json", std::string(100000, 'x'), "{}"},
        {"emptied", "空.txt", "something", ""},
        {"large", "大.bin", std::nullopt, std::string(3 << 20, '\x5a')},
    };
    for (const WholeCase& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch scratch;
        const fs::path target = scratch / c.target;
        if (c.earlier) plain_write(target, *c.earlier);
        write_file_whole(target, c.bytes);
        EXPECT_EQ(read_file(target), c.bytes);
        EXPECT_EQ(leftovers(target.parent_path()), std::vector<std::string>());
    }
}

TEST(WholeFile, FailureNamesThePathAndLeavesWhatWasThere) {
    Scratch scratch;
    // A folder where the file should go: the move over it fails on every system.
    const fs::path target = scratch / "結果.csv";
    fs::create_directory(target);
    plain_write(target / "中身.txt", "kept");
    try {
        write_file_whole(target, "new");
        FAIL() << "no failure";
    } catch (const FileWriteError& failure) {
        const std::string message = failure.what();
        const std::string path = path_text(fs::path(target).make_preferred());
        ASSERT_GT(message.size(), path.size() + 2) << message;
        EXPECT_EQ(message.substr(message.size() - path.size() - 2), ": " + path) << message;
    }
    EXPECT_TRUE(fs::is_directory(target));
    EXPECT_EQ(read_file(target / "中身.txt"), "kept");
    EXPECT_EQ(leftovers(scratch.path()), std::vector<std::string>());
}

struct HolderCase {
    const char* name;
    unsigned share;
};

// A reader (a viewer, an indexer, a virus scanner) holds the file while it is replaced: the
// reader sees only the earlier bytes, later opens only the new ones. On Windows a holder that
// shares deletion lets the name move under it (Windows 10 and later); one that does not is
// waited for, and here it lets go after a moment, as scanners do.
TEST(WholeFile, ReplacesWhileAReaderHoldsTheFile) {
    const std::vector<HolderCase> cases = {
#ifdef _WIN32
        {"holder sharing deletion", SHARE_READ_DELETE},
#endif
        {"holder sharing reading only", SHARE_READ},
    };
    for (const HolderCase& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch scratch;
        const fs::path target = scratch / "結果.csv";
        plain_write(target, "earlier bytes");
        Holder holder(target, c.share);
        std::string held;
        std::thread reader([&] {
            std::this_thread::sleep_for(150ms);
            held = holder.read_all();
            holder.close();
        });
        EXPECT_NO_THROW(write_file_whole(target, "new bytes"));
        reader.join();
        EXPECT_EQ(held, "earlier bytes");
        EXPECT_EQ(read_file(target), "new bytes");
        EXPECT_EQ(leftovers(scratch.path()), std::vector<std::string>());
    }
}

#ifdef _WIN32
// A holder that never lets go and does not share deletion: the write gives up after its short
// wait with the system's words and the path, and leaves the earlier file and nothing else.
TEST(WholeFile, GivesUpOnAHolderThatStays) {
    Scratch scratch;
    const fs::path target = scratch / "結果.csv";
    plain_write(target, "earlier bytes");
    Holder holder(target, SHARE_READ);
    try {
        write_file_whole(target, "new bytes", FileAccess::owner_only);
        FAIL() << "no failure";
    } catch (const FileWriteError& failure) {
        const std::string message = failure.what();
        const std::string path = path_text(fs::path(target).make_preferred());
        ASSERT_GT(message.size(), path.size() + 2) << message;
        EXPECT_EQ(message.substr(message.size() - path.size() - 2), ": " + path) << message;
    }
    EXPECT_EQ(holder.read_all(), "earlier bytes");
    holder.close();
    EXPECT_EQ(read_file(target), "earlier bytes");
    EXPECT_EQ(leftovers(scratch.path()), std::vector<std::string>());
}
#endif

// ---- Owner-only files ----------------------------------------------------------------------

TEST(OwnerOnly, WholeFileWritesAreTheOwnersFromTheFirstByte) {
    Scratch scratch;
    const fs::path target = scratch / "キー/kelvora.env";
    write_file_whole(target, "KELVORA_API_KEY=k\r\n", FileAccess::owner_only);
    EXPECT_EQ(read_file(target), "KELVORA_API_KEY=k\r\n");
    EXPECT_OWNER_ONLY(target);
    // Replacing keeps it so: the new file is made owner-only, not the old one narrowed.
    write_file_whole(target, "KELVORA_API_KEY=k2\r\n", FileAccess::owner_only);
    EXPECT_EQ(read_file(target), "KELVORA_API_KEY=k2\r\n");
    EXPECT_OWNER_ONLY(target);
}

TEST(OwnerOnly, CreatesAnEmptyFileOnlyTheOwnerMayOpen) {
    Scratch scratch;
    const fs::path target = scratch / "台帳.sqlite3";
    make_owner_only_file(target);
    EXPECT_EQ(read_file(target), "");
    EXPECT_OWNER_ONLY(target);
    // A plain file beside it is open to others: the check above tells the two apart.
    const fs::path plain = scratch / "普通.txt";
    plain_write(plain, "x");
#ifndef _WIN32
    ::chmod(plain.c_str(), 0644);
#endif
    EXPECT_TRUE(access_of(plain).others_may) << access_of(plain).detail;
}

TEST(OwnerOnly, NarrowsAnExistingFileAndKeepsItsBytes) {
    Scratch scratch;
    const fs::path target = scratch / "台帳.sqlite3";
    plain_write(target, "paid answers");
#ifndef _WIN32
    ::chmod(target.c_str(), 0664);
#endif
    make_owner_only_file(target);
    EXPECT_EQ(read_file(target), "paid answers");
    if (under_wine()) GTEST_SKIP() << "Wine 8 keeps no list set on an existing file";
    EXPECT_OWNER_ONLY(target);
}

#ifndef _WIN32
TEST(OwnerOnly, NeverFollowsALink) {
    Scratch scratch;
    const fs::path elsewhere = scratch / "よそ.txt";
    plain_write(elsewhere, "x");
    ::chmod(elsewhere.c_str(), 0644);
    const fs::path link = scratch / "リンク";
    fs::create_symlink(elsewhere, link);
    EXPECT_THROW(make_owner_only_file(link), FileWriteError);
    EXPECT_TRUE(access_of(elsewhere).others_may);
}
#endif

// ---- Inter-process file lock ---------------------------------------------------------------

TEST(FileLock, ExcludesASecondHolderInThisProcess) {
    Scratch scratch;
    const fs::path path = scratch / "台帳.lock";
    {
        FileLock first(path);
        EXPECT_FALSE(FileLock::try_lock(path).has_value());
        FileLock moved = std::move(first);  // the lock goes with the object
        EXPECT_FALSE(FileLock::try_lock(path).has_value());
    }
    std::optional<FileLock> again = FileLock::try_lock(path);
    EXPECT_TRUE(again.has_value());
    // A waiting holder gets the lock once the other lets go.
    std::atomic<bool> got{false};
    std::thread waiter([&] {
        const FileLock lock(path);
        got = true;
    });
    again.reset();
    waiter.join();
    EXPECT_TRUE(got);
}

TEST(FileLock, ExcludesAnotherProcessUntilItLetsGo) {
    Scratch scratch;
    const fs::path lock = scratch / "台帳.lock", ready = scratch / "ready",
                   release = scratch / "release";
    Child holder({"hold-lock", path_text(lock), path_text(ready), path_text(release)}, {});
    ASSERT_TRUE(appears(ready));
    EXPECT_FALSE(FileLock::try_lock(lock).has_value());
    plain_write(release, "");
    EXPECT_EQ(holder.wait(), 0);
    EXPECT_TRUE(FileLock::try_lock(lock).has_value());
}

TEST(FileLock, IsFreedWhenItsHolderIsKilled) {
    Scratch scratch;
    const fs::path lock = scratch / "台帳.lock", ready = scratch / "ready";
    Child holder({"hold-lock-forever", path_text(lock), path_text(ready)}, {});
    ASSERT_TRUE(appears(ready));
    EXPECT_FALSE(FileLock::try_lock(lock).has_value());
    holder.kill();
    holder.wait();
    EXPECT_TRUE(FileLock::try_lock(lock).has_value());
}

// Two processes each add one to a number in a file many times, each time under the lock: no
// addition is lost, as it would be when both read the same number before either writes.
TEST(FileLock, KeepsTwoProcessesFromLosingEachOthersUpdates) {
    Scratch scratch;
    const fs::path lock = scratch / "数.lock", counter = scratch / "数.txt";
    plain_write(counter, "0");
    constexpr int TIMES = 60;
    Child one({"count", path_text(lock), path_text(counter), std::to_string(TIMES)}, {});
    Child two({"count", path_text(lock), path_text(counter), std::to_string(TIMES)}, {});
    EXPECT_EQ(one.wait(), 0);
    EXPECT_EQ(two.wait(), 0);
    EXPECT_EQ(read_file(counter), std::to_string(2 * TIMES));
}

// ---- Folders -------------------------------------------------------------------------------

TEST(Folders, ApplicationDataRootFollowsAppdata) {
    Scratch scratch;
    const std::string roaming = path_text(scratch / "ユーザー/AppData/Roaming");
    {
        EnvOverride appdata("APPDATA", roaming);
        ASSERT_TRUE(application_data_root().has_value());
        EXPECT_EQ(*application_data_root(), u8(roaming));
    }
    for (const std::optional<std::string>& value :
         {std::optional<std::string>(""), std::optional<std::string>()}) {
        SCOPED_TRACE(value ? "APPDATA empty" : "APPDATA unset");
        EnvOverride appdata("APPDATA", value);
#ifdef _WIN32
        // The account's own roaming folder, as the shell knows it.
        const std::optional<fs::path> root = application_data_root();
        ASSERT_TRUE(root.has_value());
        EXPECT_TRUE(root->is_absolute()) << path_text(*root);
        EXPECT_TRUE(fs::is_directory(*root)) << path_text(*root);
#else
        EXPECT_FALSE(application_data_root().has_value());
#endif
    }
}

TEST(Folders, HomeFolderFollowsTheSystemsVariable) {
#ifdef _WIN32
    const char* variable = "USERPROFILE";
#else
    const char* variable = "HOME";
#endif
    Scratch scratch;
    const std::string home = path_text(scratch / "山田");
    {
        EnvOverride set(variable, home);
        EXPECT_EQ(home_folder(), u8(home));
    }
    EnvOverride unset(variable, std::nullopt);
    EXPECT_TRUE(home_folder().is_absolute()) << path_text(home_folder());
}

TEST(Folders, TemporaryFolderFollowsTheSystemsVariable) {
#ifdef _WIN32
    const char* variable = "TMP";
#else
    const char* variable = "TMPDIR";
#endif
    Scratch scratch;
    EnvOverride set(variable, path_text(scratch.path()));
    EXPECT_EQ(temporary_folder(), scratch.path());
    write_file_whole(temporary_folder() / u8("試験.txt"), "x");
    EXPECT_EQ(read_file(scratch / "試験.txt"), "x");
}

// ---- The console ---------------------------------------------------------------------------

TEST(Console, ArgumentsArriveAsUtf8) {
    Scratch scratch;
    const fs::path out = scratch / "引数.txt";
    const std::vector<std::string> sent = {"請求書 2024年3月.pdf", "ｶﾅ①㈱", "C:\\フォルダ\\",
                                           "with \"quotes\""};
    std::vector<std::string> role = {"echo-arguments", path_text(out)};
    role.insert(role.end(), sent.begin(), sent.end());
    ASSERT_EQ(run_child(role), 0);
    std::string expected;
    for (const std::string& arg : sent) expected += arg + "\n";
    EXPECT_EQ(read_file(out), expected);
}

TEST(Console, StandardErrorIsATerminalOnlyOnAConsole) {
    Scratch scratch;
    EXPECT_EQ(run_child({"console"}, errors_to_file(scratch / "エラー.txt")), 0);
#ifdef _WIN32
    EXPECT_EQ(run_child({"console"}, own_console()), 1);
#else
    EXPECT_EQ(run_child({"console"}, errors_to_terminal()), 1);
#endif
}

// ---- Stop signals --------------------------------------------------------------------------

TEST(StopOnSignals, TurnsAStopIntoACallInsteadOfAnEnd) {
    // Windows: Ctrl+C on the child's own console. POSIX: the interrupt and terminate signals.
    const std::vector<int> signals = {
        SIGINT,
#ifndef _WIN32
        SIGTERM,
#endif
    };
    for (int signal : signals) {
        SCOPED_TRACE(signal);
        EXPECT_EQ(run_child({"stop-signal", std::to_string(signal)}, own_console()), signal);
    }
}

// ---- Code page 932 -------------------------------------------------------------------------

struct Cp932Case {
    const char* name;
    char32_t code_point;
    std::optional<std::string> bytes;
};

// The same facts whichever converter the system has: Qt's ICU table on Linux, the system's own
// code page on Windows.
TEST(Cp932, HoldsWhatAccountingSoftwareReadsAndNoBestFits) {
    const std::vector<Cp932Case> cases = {
        {"ASCII", U'A', "A"},
        {"hiragana", U'あ', "\x82\xA0"},
        {"halfwidth katakana", U'ｱ', "\xB1"},
        {"circled one (NEC row 13)", U'①', "\x87\x40"},
        {"parenthesised kabushiki", U'㈱', "\x87\x8A"},
        {"roman numeral one", U'Ⅰ', "\x87\x54"},
        {"IBM extension kanji", U'\u7E8A', "\xFA\x5C"},
        {"minus sign", U'\u2212', std::nullopt},
        {"wave dash", U'\u301C', std::nullopt},
        {"yen sign", U'\u00A5', std::nullopt},
        {"emoji", U'\U0001F600', std::nullopt},
        {"control character", U'\u0007', std::nullopt},
    };
    for (const Cp932Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cp932_bytes(c.code_point), c.bytes);
    }
    EXPECT_EQ(cp932_text("\x82\xA0\x87\x40\xB1"), std::u32string(U"あ①ｱ"));
    EXPECT_EQ(cp932_text(""), std::u32string());
}

// ---- The recogniser's environment ----------------------------------------------------------

TEST(RecognizerEnv, LanguageDataFolderComesFromTessdataPrefix) {
    Scratch scratch;
    const std::string folder = path_text(scratch / "言語データ");
    {
        EnvOverride set("TESSDATA_PREFIX", folder);
        EXPECT_EQ(tessdata_prefix(), std::optional<fs::path>(u8(folder)));
    }
    for (const std::optional<std::string>& value :
         {std::optional<std::string>(""), std::optional<std::string>()}) {
        EnvOverride set("TESSDATA_PREFIX", value);
        EXPECT_FALSE(tessdata_prefix().has_value());
    }
    std::ofstream sink(null_device());
    sink << "chatter";
    EXPECT_TRUE(sink.good());
    keep_openmp_to_this_thread();
    const char* limit = std::getenv("OMP_THREAD_LIMIT");
    EXPECT_EQ(std::string(limit ? limit : ""), "1");
}

// ---- Names ---------------------------------------------------------------------------------

TEST(Names, TypeNamesAndUtf8PathsReadBack) {
    EXPECT_EQ(short_type_name(typeid(std::runtime_error)), "runtime_error");
    EXPECT_EQ(short_type_name(typeid(FileWriteError)), "FileWriteError");
    Scratch scratch;
    const fs::path file = scratch / "請求書①.pdf";
    plain_write(file, "%PDF");
    EXPECT_TRUE(fs::exists(path_from_utf8(path_text(file))));
    EXPECT_EQ(path_text(path_from_utf8("フォルダ/ｶﾅ.pdf")), "フォルダ/ｶﾅ.pdf");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string_view(argv[1]) == "--child")
        return child_main(command_line_arguments(argc, argv));
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
