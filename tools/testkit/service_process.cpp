#include "testkit/service_process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "core/service/config.h"

extern char** environ;

namespace tavilo::testkit {

namespace fs = std::filesystem;

ServiceProcess::ServiceProcess(int latency_ms) {
    const char* configured = std::getenv("TAVILO_FAKE_SERVICE");
    const fs::path program = configured ? fs::path(configured)
                                        : fs::read_symlink("/proc/self/exe").parent_path() / ".." /
                                              "tools" / "kelvora_fake";
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const std::string latency = std::to_string(latency_ms);
    const std::string program_text = program.string();
    char* argv[] = {const_cast<char*>(program_text.c_str()), const_cast<char*>("--latency-ms"),
                    const_cast<char*>(latency.c_str()), nullptr};
    const int spawned = posix_spawn(&pid_, program_text.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (spawned != 0) {
        close(out[0]);
        throw std::runtime_error("cannot start " + program_text +
                                 " (build the kelvora_fake target)");
    }
    // First line: KELVORA_API_BASE=http://127.0.0.1:PORT
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    const std::string prefix = "KELVORA_API_BASE=";
    if (!line.starts_with(prefix)) throw std::runtime_error("the service did not start");
    base_url_ = line.substr(prefix.size());
}

ServiceProcess::~ServiceProcess() {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
}

std::shared_ptr<KelvoraClient> ServiceProcess::client() const {
    return std::make_shared<KelvoraClient>(Credentials{"bench-key", base_url_, "bench"});
}

}  // namespace tavilo::testkit
