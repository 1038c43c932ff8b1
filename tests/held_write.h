#pragma once
// Another program's long write, as the real program tools/crash_writer holds one ("hold" mode,
// started the way tests/test_crash_safety.cpp starts it): while it runs, every write to the
// database waits for it and, past its busy time-out, fails as busy.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace testsupport {

class HeldWrite {
  public:
    // Starts the holder on the database file and waits until it holds the write; held() is
    // false when it ended before.
    explicit HeldWrite(const std::filesystem::path& database) {
        int pipe_fds[2];
        if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return;
        const char* dir = std::getenv("TAVILO_BINARY_DIR");
        std::string program = (std::filesystem::path(dir ? dir : ".") / "tools" / "crash_writer");
        std::string mode = "hold";
        std::string target = database.string();
        char* argv[] = {program.data(), mode.data(), target.data(), nullptr};
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(pipe_fds[1], STDOUT_FILENO);
            ::execv(argv[0], argv);
            ::_exit(127);
        }
        ::close(pipe_fds[1]);
        std::string line;
        char c = 0;
        while (::read(pipe_fds[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(pipe_fds[0]);
        if (line != "ready") release();
    }
    ~HeldWrite() { release(); }
    HeldWrite(const HeldWrite&) = delete;
    HeldWrite& operator=(const HeldWrite&) = delete;

    bool held() const { return pid_ > 0; }
    // Kills the holder without warning and reaps it: its write ends, never committed.
    void release() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

  private:
    pid_t pid_ = -1;
};

}  // namespace testsupport
