// A local Kelvora-compatible service, so the whole reading road can be run and timed on one
// machine without the paid service. Listens on 127.0.0.1 only.
//
//   kelvora_fake [--port N] [--latency-ms N] [--tls]
//
// Prints the base address (and, with --tls, the certificate to trust), then serves until
// interrupted.
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>

#include "testkit/fake_service.h"

namespace {

volatile std::sig_atomic_t stop_requested = 0;

void on_signal(int) { stop_requested = 1; }

int usage() {
    std::cerr << "usage: kelvora_fake [--port N] [--latency-ms N] [--tls]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    int port = 0;
    long latency_ms = 0;
    bool tls = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        try {
            if (arg == "--port" && i + 1 < argc)
                port = std::stoi(argv[++i]);
            else if (arg == "--latency-ms" && i + 1 < argc)
                latency_ms = std::stol(argv[++i]);
            else if (arg == "--tls")
                tls = true;
            else
                return usage();
        } catch (const std::exception&) {
            return usage();
        }
    }
    using tavilo::testkit::FakeService;
    FakeService service(tls ? FakeService::Scheme::Https : FakeService::Scheme::Http);
    service.set_latency(std::chrono::milliseconds(latency_ms));
    service.start(port);
    std::cout << "KELVORA_API_BASE=" << service.base_url() << std::endl;
    if (tls) std::cout << "certificate: " << service.ca_file().string() << std::endl;

    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    while (!stop_requested) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    service.stop();
    std::cout << "requests: " << service.request_count() << ", scans: " << service.scans_used()
              << std::endl;
    return 0;
}
