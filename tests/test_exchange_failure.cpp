// A failed exchange tells its cause in Japanese first and the HTTP library's text after it:
// real failures against this machine (a closed port, a name that never resolves, a certificate
// the client does not trust), and the causes of the library's result codes.
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "core/service/exchange_failure.h"
#include "core/service/kelvora.h"
#include "support.h"
#include "testkit/closed_port.h"
#include "testkit/fake_service.h"
#include "testkit/loopback_cert.h"

using namespace tavilo;
using tavilo::testkit::FakeService;

namespace {

std::string failure_of(const std::string& base, KelvoraClientOptions options = {}) {
    KelvoraClient client(Credentials{"test-key", base, "test"}, options);
    try {
        client.get_amount();
    } catch (const KelvoraError& error) {
        EXPECT_FALSE(error.status.has_value());
        EXPECT_EQ(error.message, std::string(error.what()));
        return error.what();
    }
    ADD_FAILURE() << "no failure from " << base;
    return {};
}

TEST(ExchangeFailure, RealFailuresSayTheirCauseInJapaneseThenTheLibrarysText) {
    const testkit::ClosedPort closed;
    // The service's own certificate is not the one the client trusts: another key signed it.
    FakeService https(FakeService::Scheme::Https);
    https.start();
    testsupport::TempDir folder;
    const auto other_ca = folder / "other.pem";
    testsupport::write_file(other_ca, testkit::make_loopback_certificate().cert_pem);
    KelvoraClientOptions trusting_another;
    trusting_another.ca_file = other_ca;

    struct Case {
        const char* name;
        std::string base;
        KelvoraClientOptions options;
        std::string start;  // what the text begins with
    };
    const std::string port = std::to_string(closed.port());
    const Case cases[] = {
        {"closed port",
         "http://127.0.0.1:" + port,
         {},
         "通信に失敗しました: 接続できません（Failed to connect to 127.0.0.1 port " + port + " "},
        // .invalid never resolves (RFC 6761), with or without a network.
        {"unknown host",
         "https://kelvora-test.invalid",
         {},
         "通信に失敗しました: 名前を解決できません（Could not resolve host: "
         "kelvora-test.invalid）"},
        {"certificate signed with another key", https.base_url(), trusting_another,
         "通信に失敗しました: 証明書を確認できません（SSL certificate problem: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = failure_of(c.base, c.options);
        EXPECT_EQ(text.rfind(c.start, 0), 0u) << text;
        EXPECT_TRUE(text.ends_with("）")) << text;
    }
    EXPECT_TRUE(https.received().empty());
}

TEST(ExchangeFailure, EveryResultCodeHasAJapaneseCause) {
    struct Case {
        CURLcode code;
        const char* cause;
    };
    const Case cases[] = {
        {CURLE_COULDNT_RESOLVE_HOST, "名前を解決できません"},
        {CURLE_COULDNT_CONNECT, "接続できません"},
        {CURLE_PEER_FAILED_VERIFICATION, "証明書を確認できません"},
        {CURLE_OPERATION_TIMEDOUT, "時間切れになりました"},
        {CURLE_SSL_CONNECT_ERROR, "暗号化した接続を始められません"},
        {CURLE_GOT_NOTHING, "相手から応答がありません"},
        {CURLE_PARTIAL_FILE, "応答が途中で切れました"},
        {CURLE_SEND_ERROR, "送信できません"},
        {CURLE_RECV_ERROR, "受信できません"},
        {CURLE_SSL_CACERT_BADFILE, "信頼する証明書のファイルを読めません"},
        {CURLE_TFTP_NOSUCHUSER, "通信できません"},  // none an HTTP exchange ends with
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(curl_easy_strerror(c.code));
        EXPECT_EQ(exchange_cause(c.code), c.cause);
        EXPECT_EQ(exchange_reason(c.code, "library text"),
                  std::string(c.cause) + "（library text）");
        EXPECT_EQ(exchange_reason(c.code, ""), c.cause);
    }
    // Whatever the code, the cause is Japanese: no ASCII letter in it.
    for (int code = 1; code < CURL_LAST; ++code) {
        const std::string cause = exchange_cause(static_cast<CURLcode>(code));
        ASSERT_FALSE(cause.empty()) << code;
        for (char c : cause) EXPECT_FALSE(std::isalpha(static_cast<unsigned char>(c))) << cause;
    }
}

}  // namespace
