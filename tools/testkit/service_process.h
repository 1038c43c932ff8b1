#pragma once
// The standalone local service (tools/kelvora_fake) as a child process, for benchmarks whose
// own threads and memory must not be shared with the service.
#include <sys/types.h>

#include <memory>
#include <string>

#include "core/service/kelvora.h"

namespace tavilo::testkit {

class ServiceProcess {
  public:
    // Starts the program named by TAVILO_FAKE_SERVICE, or tools/kelvora_fake of the running
    // program's build folder, answering after latency_ms.
    explicit ServiceProcess(int latency_ms);
    ~ServiceProcess();
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

    const std::string& base_url() const { return base_url_; }
    std::shared_ptr<KelvoraClient> client() const;

  private:
    pid_t pid_ = 0;
    std::string base_url_;
};

}  // namespace tavilo::testkit
