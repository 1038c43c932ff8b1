// Scans sent one after another over https to the local service, each way of sending the body
// on the same curl options as KelvoraClient:
//   Scans/postfields        the body handed over whole (CURLOPT_POSTFIELDS), connections
//                           reused; curl may send a scan twice when a kept-open connection dies
//   Scans/rewind_refused    the body read through a callback that refuses to rewind (what the
//                           client does), connections reused; a scan goes out at most once
//   Scans/fresh_connection  a new connection for every scan (TCP and TLS handshake), the other
//                           way to send at most once
//   Scans/kelvora_client    KelvoraClient::ocr_fields itself (also Base64 and JSON of the page)
// Printed at the end: the time per scan of each (the best of five runs of SCANS scans), and its
// ratio to postfields. On a busy machine add --benchmark_enable_random_interleaving=true.
//
//   cmake --build build --target bench_client_reuse
//   build/bench/bench_client_reuse
// The service runs in this process and answers every scan at once with the same small body.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/service/body_once.h"
#include "core/service/fields.h"
#include "core/service/kelvora.h"
#include "testkit/fake_service.h"

namespace {

using namespace tavilo;
using testkit::CannedResponse;
using testkit::FakeService;
using Clock = std::chrono::steady_clock;

constexpr int SCANS = 300;
constexpr std::size_t PAGE_BYTES = 58'000;  // a typical page in flight

enum class Sending { Postfields, RewindRefused, FreshConnection, KelvoraClient };

const char* name_of(Sending sending) {
    switch (sending) {
        case Sending::Postfields:
            return "postfields";
        case Sending::RewindRefused:
            return "rewind_refused";
        case Sending::FreshConnection:
            return "fresh_connection";
        case Sending::KelvoraClient:
            return "kelvora_client";
    }
    return "";
}

std::map<Sending, double> seconds_per_scan;

std::string random_page() {
    std::mt19937 random(7);
    std::string page(PAGE_BYTES, '\0');
    for (char& byte : page) byte = static_cast<char>(random());
    return page;
}

std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// One scan on a kept easy handle, with the options KelvoraClient sets; true on a 200.
bool post_scan(CURL* handle, const FakeService& service, curl_slist* headers,
               const std::string& body, Sending sending) {
    const std::string url = service.base_url() + "/ocr/fields";
    curl_easy_reset(handle);
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(handle, CURLOPT_CAINFO, service.ca_file().c_str());
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, REQUEST_TIMEOUT_SEC);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, discard);
    BodyOnce upload(body);
    if (sending == Sending::RewindRefused) {
        upload.attach_to(handle);
    } else {
        curl_easy_setopt(handle, CURLOPT_POST, 1L);
        curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.data());
    }
    if (sending == Sending::FreshConnection) {
        curl_easy_setopt(handle, CURLOPT_FRESH_CONNECT, 1L);
        curl_easy_setopt(handle, CURLOPT_FORBID_REUSE, 1L);
    }
    long status = 0;
    if (curl_easy_perform(handle) != CURLE_OK) return false;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    return status == 200;
}

void Scans(benchmark::State& state) {
    const auto sending = static_cast<Sending>(state.range(0));
    state.SetLabel(name_of(sending));
    FakeService service(FakeService::Scheme::Https);
    service.start();
    service.script([](const testkit::ReceivedRequest&) {
        return CannedResponse::json(200, R"({"data": {"values": {}}})");
    });
    KelvoraClient client(Credentials{"bench-key", service.base_url(), "bench"},
                         {.ca_file = service.ca_file()});
    const std::string page = random_page();
    // The exact body the client sends, taken from the service's log.
    client.ocr_fields(page, INVOICE_FIELDS);
    const std::string body = service.received().back().body;

    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "Authorization: Bearer bench-key");
    headers = curl_slist_append(headers, "Content-Type: application/json");
    headers = curl_slist_append(headers, "Expect:");
    CURL* handle = curl_easy_init();
    if (sending != Sending::KelvoraClient && !post_scan(handle, service, headers, body, sending))
        state.SkipWithError("the first scan failed");

    const auto start = Clock::now();
    for (auto _ : state) {
        if (sending == Sending::KelvoraClient) {
            client.ocr_fields(page, INVOICE_FIELDS);
        } else if (!post_scan(handle, service, headers, body, sending)) {
            state.SkipWithError("a scan failed");
            break;
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double per_scan = seconds / static_cast<double>(state.iterations());
    auto [best, first] = seconds_per_scan.emplace(sending, per_scan);
    if (!first) best->second = std::min(best->second, per_scan);
    state.counters["connections"] = static_cast<double>(service.connection_count());
    curl_easy_cleanup(handle);
    curl_slist_free_all(headers);
}

}  // namespace

BENCHMARK(Scans)->DenseRange(0, 3)->Iterations(SCANS)->UseRealTime()->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const auto base = seconds_per_scan.find(Sending::Postfields);
    if (base == seconds_per_scan.end()) return 0;
    std::printf(
        "\n%d scans of %zu-byte pages over https, best time per scan, ratio to postfields:\n",
        SCANS, PAGE_BYTES);
    for (const auto& [sending, seconds] : seconds_per_scan)
        std::printf("  %-17s %8.1f us  %5.2fx\n", name_of(sending), seconds * 1e6,
                    seconds / base->second);
    return 0;
}
