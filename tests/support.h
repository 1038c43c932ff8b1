#pragma once
// Small helpers shared by the tests: temporary folders, environment overrides, files.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

// Sanitizer builds pay ten times or more for every pixel and learn nothing about threads from
// large pages: tests that draw pages draw them this many times smaller there, through the same
// code. The plain build keeps the full-size comparisons.
#ifdef TAVILO_CHECKED_BUILD
inline constexpr int FIXTURE_SHRINK = 4;
#else
inline constexpr int FIXTURE_SHRINK = 1;
#endif

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

// Sets (or unsets, with none) an environment variable for its lifetime, then restores it.
class EnvGuard {
  public:
    EnvGuard(std::string name, std::optional<std::string> value);
    ~EnvGuard();
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;

  private:
    std::string name_;
    std::optional<std::string> old_;
};

void write_file(const std::filesystem::path& path, std::string_view bytes);

// A small grey RGB PNG made with libvips. Throws when it cannot be written.
void write_grey_png(const std::filesystem::path& path, int width, int height);

// A program of this build, found through TAVILO_BINARY_DIR (CTest sets it).
std::filesystem::path built_program(std::string_view relative_path);

struct ProgramRun {
    int status = -1;  // the exit status, -1 when the program did not exit normally
    std::string out;
    std::string err;
};

// Runs a program with the test's environment and no input; its output and error pass through
// files in scratch.
ProgramRun run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                       const std::filesystem::path& scratch);
std::string read_file(const std::filesystem::path& path);

// Starts a program in the background with no input, its output and error in stdout.txt and
// stderr.txt in `output`; with the environment given (NAME=value each), else the test's own.
// The process id, or -1 when it could not be started.
pid_t start_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                    const std::filesystem::path& output,
                    const std::vector<std::string>* environment = nullptr);

}  // namespace testsupport
