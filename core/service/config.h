#pragma once
// Where the service key comes from (environment, then key files) and how a typed key is stored.
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

namespace tavilo {

// Base address used when none is configured; a build setting.
inline const std::string DEFAULT_API_BASE = TAVILO_DEFAULT_API_BASE;

// The key, the base address and where the key was found. Never print or log `api_key`.
struct Credentials {
    std::string api_key;
    std::string api_base;
    std::string source;  // "環境変数", or the key file's full path
};

// No usable key anywhere, or no application-data folder to save into.
class CredentialsNotFound : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A key file that exists but cannot be read, is not UTF-8, or holds a key or base address that
// cannot be used (see credentials_problem).
class KeyFileError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A key or base address from the environment, or typed in, that cannot be used (see
// credentials_problem).
class InvalidCredentials : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// What makes a key or base address unusable, in words for the user that never repeat the key;
// none when both can be used. Refused: control characters (U+0000-U+001F, U+007F) and line
// breaks in either (they would forge header lines or change the address), and an address that
// is no absolute http(s) URL with a host or that carries user info ("user:pass@"). An empty
// address passes: it reaches nothing, and the call says so.
std::optional<std::string> credentials_problem(const std::string& api_key,
                                               const std::string& api_base);

// The environment first, then the application-data key file, then the developer fallback.
// Throws CredentialsNotFound listing the files searched, KeyFileError, or InvalidCredentials
// for an unusable key or address in the environment.
Credentials load_credentials();

// Replaces the application-data key file with the two lines, readable by the owner only, and
// gives its path. Throws InvalidCredentials for an unusable key or address (nothing is written),
// CredentialsNotFound when there is no application-data folder (application_data_root).
std::filesystem::path save_credentials_to_appdata(const std::string& api_key,
                                                  const std::string& api_base = DEFAULT_API_BASE);

// $APPDATA/KelvoraDemo/kelvora.env; none without an application-data folder (APPDATA unset or
// empty, and on Windows no roaming folder either).
std::optional<std::filesystem::path> _appdata_env_path();
// ~/secrets/kelvora.env
std::filesystem::path _dev_env_path();
// Name-to-value map of one key file. Throws KeyFileError when it cannot be read or decoded.
std::map<std::string, std::string> _parse_env_file(const std::filesystem::path& path);

}  // namespace tavilo
