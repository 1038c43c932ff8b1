// Where the key comes from: key-file parsing, lookup order, messages and the saved file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/service/config.h"
#include "credential_texts.h"
#include "support.h"

using namespace tavilo;
using testsupport::EnvGuard;
using testsupport::TempDir;
using testsupport::write_file;

TEST(ParseEnvFile, Cases) {
    struct Case {
        const char* name;
        std::string content;
        std::map<std::string, std::string> expected;
    };
    const Case cases[] = {
        {"editor file: BOM, CR LF, comments, blanks, double quotes",
         "\xEF\xBB\xBF# "
         "comment\r\n\r\nKELVORA_API_KEY=\"sk-123\"\r\nKELVORA_API_BASE=https://x/v1\r\n",
         {{"KELVORA_API_KEY", "sk-123"}, {"KELVORA_API_BASE", "https://x/v1"}}},
        {"single quotes inside double quotes lose both", "K=\"'v'\"", {{"K", "v"}}},
        {"double quotes inside single quotes stay", "K='\"v\"'", {{"K", "\"v\""}}},
        {"white space inside quotes stays", "K=\"  v w  \"", {{"K", "  v w  "}}},
        {"every quote at the ends goes", "K=\"\"v\"\"\"", {{"K", "v"}}},
        {"empty value", "KELVORA_API_KEY=", {{"KELVORA_API_KEY", ""}}},
        {"no equals sign, comment, indented comment", "JUST TEXT\n  # K=1\nK=2", {{"K", "2"}}},
        {"first equals splits", "K=a=b", {{"K", "a=b"}}},
        {"later line replaces, names case-sensitive", "K=1\nk=2\nK=3", {{"K", "3"}, {"k", "2"}}},
        {"trimmed names and values, ideographic and other spaces",
         "\xE3\x80\x80 K \t= \xC2\xA0v\xE2\x80\x83\xE3\x80\x80",
         {{"K", "v"}}},
        {"CR alone", "A=1\rB=2", {{"A", "1"}, {"B", "2"}}},
        {"VT, FF, FS, GS, RS",
         "A=1\vB=2\fC=3\x1c"
         "D=4\x1d"
         "E=5\x1e"
         "F=6",
         {{"A", "1"}, {"B", "2"}, {"C", "3"}, {"D", "4"}, {"E", "5"}, {"F", "6"}}},
        {"NEL, LS, PS",
         "A=1\xC2\x85"
         "B=2\xE2\x80\xA8"
         "C=3\xE2\x80\xA9"
         "D=4",
         {{"A", "1"}, {"B", "2"}, {"C", "3"}, {"D", "4"}}},
        {"U+200B and U+FEFF inside a line are not white space",
         "K=\xE2\x80\x8Bv\xEF\xBB\xBF",
         {{"K", "\xE2\x80\x8Bv\xEF\xBB\xBF"}}},
        {"no escapes or expansion", "K=a\\nb $HOME # c", {{"K", "a\\nb $HOME # c"}}},
        {"export prefix is part of the name", "export K=1", {{"export K", "1"}}},
        {"non-ASCII value", "K=鍵", {{"K", "鍵"}}},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir / "kelvora.env", c.content);
        EXPECT_EQ(_parse_env_file(dir / "kelvora.env"), c.expected);
    }
}

TEST(ParseEnvFile, UnreadableOrNotUtf8FailsWithTheReadFailure) {
    TempDir dir;
    write_file(dir / "bad.env", "K=\xFF\xFE");
    EXPECT_THROW(_parse_env_file(dir / "bad.env"), KeyFileError);
    EXPECT_THROW(_parse_env_file(dir / "missing.env"), KeyFileError);
}

class LoadCredentials : public ::testing::Test {
  protected:
    TempDir home, appdata;
    EnvGuard home_env{"HOME", home.path().string()};
    EnvGuard appdata_env{"APPDATA", appdata.path().string()};
    EnvGuard key_env{"KELVORA_API_KEY", std::nullopt};
    EnvGuard base_env{"KELVORA_API_BASE", std::nullopt};
    std::filesystem::path appdata_file = appdata / "KelvoraDemo" / "kelvora.env";
    std::filesystem::path dev_file = home / "secrets" / "kelvora.env";
};

TEST_F(LoadCredentials, LookupOrder) {
    struct Case {
        const char* name;
        std::optional<std::string> env_key, env_base, appdata_content, dev_content;
        std::string key, base;
        std::string source;  // "env", "appdata", "dev"
    };
    const std::string def = DEFAULT_API_BASE;
    const Case cases[] = {
        {"environment first", "k-env", std::nullopt, "KELVORA_API_KEY=k-app", std::nullopt, "k-env",
         def, "env"},
        {"environment base, even empty", "k-env", "", std::nullopt, std::nullopt, "k-env", "",
         "env"},
        {"empty environment key is ignored", "", "https://ignored", "KELVORA_API_KEY=k-app",
         std::nullopt, "k-app", def, "appdata"},
        {"appdata before the developer file", std::nullopt, std::nullopt,
         "KELVORA_API_KEY=k-app\nKELVORA_API_BASE=https://app", "KELVORA_API_KEY=k-dev", "k-app",
         "https://app", "appdata"},
        {"appdata without usable key: developer file", std::nullopt, std::nullopt,
         "KELVORA_API_KEY=\nKELVORA_API_BASE=https://app", "KELVORA_API_KEY=k-dev", "k-dev", def,
         "dev"},
        {"file base empty counts", std::nullopt, std::nullopt, std::nullopt,
         "KELVORA_API_KEY=k-dev\nKELVORA_API_BASE=", "k-dev", "", "dev"},
        {"file key, environment base ignored", std::nullopt, "https://env-base", std::nullopt,
         "KELVORA_API_KEY=k-dev", "k-dev", def, "dev"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(appdata / "KelvoraDemo");
        std::filesystem::remove_all(home / "secrets");
        EnvGuard key("KELVORA_API_KEY", c.env_key);
        EnvGuard base("KELVORA_API_BASE", c.env_base);
        if (c.appdata_content) write_file(appdata_file, *c.appdata_content);
        if (c.dev_content) write_file(dev_file, *c.dev_content);
        Credentials found = load_credentials();
        EXPECT_EQ(found.api_key, c.key);
        EXPECT_EQ(found.api_base, c.base);
        std::string source = c.source == "env"       ? "環境変数"
                             : c.source == "appdata" ? appdata_file.string()
                                                     : dev_file.string();
        EXPECT_EQ(found.source, source);
    }
}

TEST_F(LoadCredentials, NotFoundListsTheSearchedFiles) {
    std::filesystem::create_directories(appdata_file);  // a folder, not a regular file
    try {
        load_credentials();
        FAIL() << "no failure";
    } catch (const CredentialsNotFound& error) {
        EXPECT_EQ(std::string(error.what()),
                  "APIキーが見つかりませんでした。次の場所を探しました:\n  - " +
                      appdata_file.string() + "\n  - " + dev_file.string());
    }
}

TEST_F(LoadCredentials, WithoutAppdataOnlyTheHomeFileIsSearched) {
    for (std::optional<std::string> value :
         {std::optional<std::string>(), std::optional<std::string>("")}) {
        EnvGuard unset("APPDATA", value);
        EXPECT_FALSE(_appdata_env_path().has_value());
        try {
            load_credentials();
            FAIL() << "no failure";
        } catch (const CredentialsNotFound& error) {
            EXPECT_EQ(
                std::string(error.what()),
                "APIキーが見つかりませんでした。次の場所を探しました:\n  - " + dev_file.string());
        }
        try {
            save_credentials_to_appdata("k");
            FAIL() << "no failure";
        } catch (const CredentialsNotFound& error) {
            EXPECT_EQ(std::string(error.what()), "APPDATA が取得できませんでした");
        }
    }
}

TEST_F(LoadCredentials, UnreadableKeyFileStopsTheSearch) {
    write_file(appdata_file, "KELVORA_API_KEY=\xC3");
    write_file(dev_file, "KELVORA_API_KEY=k-dev");
    EXPECT_THROW(load_credentials(), KeyFileError);
}

TEST_F(LoadCredentials, SavedKeyFileIsOwnerOnlyAndReadsBack) {
    ::umask(0);  // even a permissive umask must not widen the file
    std::filesystem::path saved = save_credentials_to_appdata("sk-新しい鍵 ");
    ::umask(022);
    EXPECT_EQ(saved, appdata_file);
    EXPECT_EQ(testsupport::read_file(saved),
              "KELVORA_API_KEY=sk-新しい鍵 \nKELVORA_API_BASE=" + DEFAULT_API_BASE + "\n");
    struct stat info {};
    ASSERT_EQ(::stat(saved.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // Replacing a file that others could read leaves an owner-only file with just two lines.
    ::chmod(saved.c_str(), 0644);
    save_credentials_to_appdata("k2", "http://127.0.0.1:9");
    ASSERT_EQ(::stat(saved.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(testsupport::read_file(saved),
              "KELVORA_API_KEY=k2\nKELVORA_API_BASE=http://127.0.0.1:9\n");
    Credentials found = load_credentials();
    EXPECT_EQ(found.api_key, "k2");
    EXPECT_EQ(found.api_base, "http://127.0.0.1:9");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(saved.parent_path()),
                            std::filesystem::directory_iterator()),
              1);  // no temporary file left behind
}

// A key or address that could forge header lines, change the address or hand the key to someone
// else is refused where it is found, naming what is wrong and where, never the key; the search
// stops there, as it does at an unreadable key file.
TEST_F(LoadCredentials, UnusableKeyOrAddressIsRefusedWhereItIsFound) {
    using namespace credential_texts;
    const std::string &key_break = KEY_BREAK, &key_control = KEY_CONTROL, &base_break = BASE_BREAK,
                      &base_control = BASE_CONTROL, &user_info = USER_INFO, &not_http = NOT_HTTP;
    enum class From { Environment, KeyFile };
    struct Case {
        const char* name;
        From from;
        std::string key, base;
        std::string problem;  // empty: accepted
    };
    const Case cases[] = {
        {"line feed in the key", From::Environment, "sk-secret\n", "https://api.example/v1",
         key_break},
        {"header forged through the key", From::Environment, "sk-secret\r\nX-Other: 1",
         "https://api.example/v1", key_break},
        {"PS in the key", From::Environment, "sk-secret\xE2\x80\xA9", "https://api.example/v1",
         key_break},
        {"control character in the key", From::Environment, "sk-\x01secret",
         "https://api.example/v1", key_control},
        {"DEL in the key", From::Environment, "sk-secret\x7F", "https://api.example/v1",
         key_control},
        {"line feed in the address", From::Environment, "sk-secret", "https://api.example/v1\n",
         base_break},
        {"escape in the address", From::Environment, "sk-secret", "https://api.example/\x1Bv1",
         base_control},
        {"user and password in the address", From::Environment, "sk-secret",
         "https://user:secret@api.example/v1", user_info},
        {"user in a capitalised address", From::Environment, "sk-secret", "HTTP://user@127.0.0.1:9",
         user_info},
        {"address without scheme", From::Environment, "sk-secret", "api.example/v1", not_http},
        {"ftp address", From::Environment, "sk-secret", "ftp://api.example/v1", not_http},
        {"HTTPS in capitals", From::Environment, "sk-secret", "HTTPS://API.example/v1", ""},
        {"spaces and non-ASCII inside the key", From::Environment, "sk- 新しい 鍵",
         "http://127.0.0.1:9", ""},
        {"tab inside the key", From::KeyFile, "sk-\tsecret", "https://api.example/v1", key_control},
        {"NUL inside the key", From::KeyFile, std::string("sk-\0secret", 10),
         "https://api.example/v1", key_control},
        {"U+001F inside the key", From::KeyFile, "sk-\x1Fsecret", "https://api.example/v1",
         key_control},
        {"user info in the file's address", From::KeyFile, "sk-secret",
         "https://u:secret@api.example", user_info},
        {"DEL in the file's address", From::KeyFile, "sk-secret", "https://api.example/\x7F",
         base_control},
        {"file address", From::KeyFile, "sk-secret", "file:///etc/hosts", not_http},
        {"HTTPS in capitals in the file", From::KeyFile, "sk-secret", "HTTPS://api.example/v1", ""},
    };
    write_file(dev_file, "KELVORA_API_KEY=k-dev");  // never reached after a refusal
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(appdata / "KelvoraDemo");
        const bool from_env = c.from == From::Environment;
        EnvGuard key("KELVORA_API_KEY", from_env ? std::optional(c.key) : std::nullopt);
        EnvGuard base("KELVORA_API_BASE", from_env ? std::optional(c.base) : std::nullopt);
        if (!from_env)
            write_file(appdata_file,
                       "KELVORA_API_KEY=" + c.key + "\nKELVORA_API_BASE=" + c.base + "\n");
        const std::string source = from_env ? "環境変数" : appdata_file.string();
        try {
            Credentials found = load_credentials();
            EXPECT_TRUE(c.problem.empty()) << "accepted";
            EXPECT_EQ(found.api_key, c.key);
            EXPECT_EQ(found.api_base, c.base);
            EXPECT_EQ(found.source, source);
        } catch (const InvalidCredentials& error) {
            EXPECT_TRUE(from_env);
            EXPECT_EQ(std::string(error.what()), c.problem + "（" + source + "）");
            EXPECT_EQ(std::string(error.what()).find("secret"), std::string::npos);
        } catch (const KeyFileError& error) {
            EXPECT_FALSE(from_env);
            EXPECT_EQ(std::string(error.what()), c.problem + "（" + source + "）");
            EXPECT_EQ(std::string(error.what()).find("secret"), std::string::npos);
        } catch (const std::exception& error) {
            ADD_FAILURE() << "unexpected failure: " << error.what();
        }
    }
}

// A typed key that cannot be used is refused before anything is written: the key file in place
// stays as it was.
TEST_F(LoadCredentials, TypedKeyThatCannotBeUsedIsNotSaved) {
    const std::filesystem::path saved = save_credentials_to_appdata("k-old");
    const std::string before = testsupport::read_file(saved);
    struct Case {
        std::string key, base;
        std::string problem;
    };
    const Case cases[] = {
        {"sk-secret\n", DEFAULT_API_BASE, "APIキーに改行が含まれています"},
        {"sk-secret\nKELVORA_API_BASE=http://127.0.0.1:9", DEFAULT_API_BASE,
         "APIキーに改行が含まれています"},
        {"sk-secret\x1C", DEFAULT_API_BASE, "APIキーに改行が含まれています"},
        {"sk-\x7Fsecret", DEFAULT_API_BASE, "APIキーに制御文字が含まれています"},
        {"sk-\x08secret", DEFAULT_API_BASE, "APIキーに制御文字が含まれています"},
        {"sk-secret", "https://api.example/v1\r\n", "接続先アドレスに改行が含まれています"},
        {"sk-secret", "https://user:secret@api.example/v1",
         "接続先アドレスにユーザー名やパスワード（…@）を含めることはできません"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.problem);
        try {
            save_credentials_to_appdata(c.key, c.base);
            ADD_FAILURE() << "saved";
        } catch (const InvalidCredentials& error) {
            EXPECT_EQ(std::string(error.what()), c.problem);
        }
        EXPECT_EQ(testsupport::read_file(saved), before);
    }
    save_credentials_to_appdata("sk-new", "HTTPS://api.example/v1");
    EXPECT_EQ(load_credentials().api_base, "HTTPS://api.example/v1");
}

TEST(Paths, AppdataAndDeveloperFiles) {
    EnvGuard appdata("APPDATA", "/x/Roaming");
    EnvGuard home("HOME", "/home/u");
    EXPECT_EQ(_appdata_env_path(), std::filesystem::path("/x/Roaming/KelvoraDemo/kelvora.env"));
    EXPECT_EQ(_dev_env_path(), std::filesystem::path("/home/u/secrets/kelvora.env"));
}
