#include "core/service/exchange_failure.h"

namespace tavilo {

namespace {

std::string with_detail(std::string cause, std::string_view detail) {
    if (detail.empty()) return cause;
    return cause + "（" + std::string(detail) + "）";
}

}  // namespace

// The codes and their meanings: https://curl.se/libcurl/c/libcurl-errors.html. Only those an
// HTTP(S) exchange can end with are named; FTP, LDAP, SSH and the like never occur here.
std::string exchange_cause(CURLcode code) {
    switch (code) {
        case CURLE_FAILED_INIT:
            return "通信の準備ができません";
        case CURLE_UNSUPPORTED_PROTOCOL:
            return "この通信方式には対応していません";
        case CURLE_URL_MALFORMAT:
            return "アドレスが正しくありません";
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
            return "名前を解決できません";
        case CURLE_COULDNT_CONNECT:
            return "接続できません";
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
        case CURLE_BAD_CONTENT_ENCODING:
            return "相手の応答を読み取れません";
        case CURLE_PARTIAL_FILE:
            return "応答が途中で切れました";
        case CURLE_GOT_NOTHING:
            return "相手から応答がありません";
        case CURLE_OPERATION_TIMEDOUT:
            return "時間切れになりました";
        case CURLE_SEND_ERROR:
        case CURLE_UPLOAD_FAILED:
        case CURLE_READ_ERROR:
            return "送信できません";
        case CURLE_RECV_ERROR:
        case CURLE_WRITE_ERROR:
            return "受信できません";
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CIPHER:
        case CURLE_USE_SSL_FAILED:
            return "暗号化した接続を始められません";
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
            return "証明書を確認できません";
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_CRL_BADFILE:
            return "信頼する証明書のファイルを読めません";
        case CURLE_OUT_OF_MEMORY:
            return "メモリが足りません";
        case CURLE_PROXY:
            return "プロキシで失敗しました";
        default:
            return "通信できません";
    }
}

std::string exchange_reason(CURLcode code, std::string_view library_text) {
    return with_detail(exchange_cause(code), library_text);
}

std::string address_reason(std::string_view parser_text, std::string_view url) {
    std::string detail(parser_text);
    if (!url.empty()) detail += ": " + std::string(url);
    return with_detail(exchange_cause(CURLE_URL_MALFORMAT), detail);
}

}  // namespace tavilo
