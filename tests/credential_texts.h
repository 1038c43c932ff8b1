#pragma once
// The refusals of a key or an address that cannot be used, as the tests expect them.
#include <string>

namespace credential_texts {

inline const std::string KEY_BREAK = "APIキーに改行が含まれています";
inline const std::string KEY_CONTROL = "APIキーに制御文字が含まれています";
inline const std::string BASE_BREAK = "接続先アドレスに改行が含まれています";
inline const std::string BASE_CONTROL = "接続先アドレスに制御文字が含まれています";
inline const std::string USER_INFO =
    "接続先アドレスにユーザー名やパスワード（…@）を含めることはできません";
inline const std::string NOT_HTTP =
    "接続先アドレスが http:// か https:// で始まる URL ではありません";

}  // namespace credential_texts
