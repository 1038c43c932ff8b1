#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <functional>
#include <optional>

#include "core/base/json.h"
#include "core/reading/ledger.h"
#include "support.h"

using namespace tavilo;
using testsupport::EnvGuard;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;
namespace fs = std::filesystem;

namespace {

const std::string KEY_A(64, 'a');
const std::string KEY_B(64, 'b');

// Files in the folder other than the ledger itself (kept-aside copies, leftovers of a save).
std::vector<fs::path> others_beside(const fs::path& ledger_file) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(ledger_file.parent_path())) {
        if (entry.path() != ledger_file) found.push_back(entry.path());
    }
    return found;
}

}  // namespace

TEST(ContentKey, HashesBytesZeroByteAndSignature) {
    // sha256(b"abc" + b"\0" + "署名".encode("utf-8"))
    EXPECT_EQ(content_key("abc", "署名"),
              "ae50bf9ae55ab336d49ff1f68a58f9d682b41d5cb65c02b7b1b236f20d6c598a");
    // The zero byte keeps bytes and signature apart.
    EXPECT_NE(content_key("ab", "c"), content_key("a", "bc"));
    EXPECT_EQ(content_key(std::string("x\0y", 3), "").size(), 64u);
}

TEST(Ledger, DefaultPathFollowsAppdataThenHome) {
    TempDir home;
    EnvGuard home_env("HOME", home.path().string());
    {
        EnvGuard appdata("APPDATA", "");
        EXPECT_EQ(default_ledger_path(), home.path() / ".kelvorademo" / "sent_pages.json");
    }
    {
        EnvGuard appdata("APPDATA", std::nullopt);
        EXPECT_EQ(default_ledger_path(), home.path() / ".kelvorademo" / "sent_pages.json");
    }
    {
        EnvGuard appdata("APPDATA", (home.path() / "roaming").string());
        EXPECT_EQ(default_ledger_path(),
                  home.path() / "roaming" / "KelvoraDemo" / "sent_pages.json");
        Ledger ledger;  // an empty path means the default one
        EXPECT_EQ(ledger.path(), home.path() / "roaming" / "KelvoraDemo" / "sent_pages.json");
    }
}

// What load and save do with the file that is there before, enabled and disabled.
TEST(Ledger, FileStatesTable) {
    const std::string valid =
        R"({")" + KEY_A + R"(": {"response": {"data": {}}, "label": "", )" + R"("sent_at": 1.5}})";
    struct Case {
        const char* name;
        std::optional<std::string> before;  // file content before; none: no file
        bool enabled;
        bool hit_a;                             // get(KEY_A) finds a response
        std::optional<std::string> after;       // file content after put(KEY_B) and save
        std::optional<std::string> kept_aside;  // content of the kept-aside file
    };
    const std::string with_b_prefix = R"({")" + KEY_B + R"(": {"response": {"n": 1}, )";
    const Case cases[] = {
        {"missing file", std::nullopt, true, false, with_b_prefix, std::nullopt},
        {"valid file", valid, true, true,
         valid.substr(0, valid.size() - 1) + ", " + with_b_prefix.substr(1), std::nullopt},
        {"byte order mark", "\xEF\xBB\xBF" + valid, true, false, with_b_prefix,
         "\xEF\xBB\xBF" + valid},
        {"array at the top", "[" + valid + "]", true, false, with_b_prefix, "[" + valid + "]"},
        {"bad UTF-8", R"({")" + KEY_A + "\": {\"label\": \"\xff\xfe\"}}", true, false,
         with_b_prefix, R"({")" + KEY_A + "\": {\"label\": \"\xff\xfe\"}}"},
        {"not JSON", "{\"" + KEY_A + "\": ", true, false, with_b_prefix, "{\"" + KEY_A + "\": "},
        {"disabled, file kept", valid, false, false, valid, std::nullopt},
        {"disabled, no file", std::nullopt, false, false, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path file = dir / "KelvoraDemo" / "sent_pages.json";
        if (c.before) write_file(file, *c.before);

        Ledger ledger(file, c.enabled);
        EXPECT_EQ(ledger.get(KEY_A).has_value(), c.hit_a);
        ledger.put(KEY_B, parse_json(R"({"n": 1})"), "b.png");
        EXPECT_EQ(ledger.get(KEY_B).has_value(), c.enabled);
        EXPECT_EQ(ledger.save(), file);

        if (!c.after) {
            EXPECT_FALSE(fs::exists(file.parent_path()));  // not even the folder
            continue;
        }
        const std::string text = read_file(file);
        EXPECT_EQ(text.substr(0, c.after->size()), *c.after);
        if (c.enabled) {
            EXPECT_TRUE(text.ends_with(R"(, "label": "b.png", "sent_at": )" +
                                       write_json_compact(ledger.entries()[KEY_B]["sent_at"]) +
                                       "}}"));
        } else {
            EXPECT_EQ(text, *c.after);
        }
        const std::vector<fs::path> others = others_beside(file);
        if (c.kept_aside) {
            ASSERT_EQ(others.size(), 1u);
            EXPECT_TRUE(others[0].filename().string().starts_with("sent_pages.json.unreadable-"));
            EXPECT_EQ(read_file(others[0]), *c.kept_aside);
        } else {
            EXPECT_TRUE(others.empty());
        }
    }
}

TEST(Ledger, RoundTripKeepsEveryValueByteForByte) {
    // Already in the writer form, so the stored text must repeat it exactly.
    const std::string response_text =
        R"({"data": {"values": {"total_amount": 1.0, "vendor": "株式会社テスト\n\"様\""}, )"
        R"("z": 1, "a": {"b": [1e-05, 123456789012345678901234567890, -0.0, null, true]}}, )"
        R"("ratio": 1e+16})";
    const Json response = parse_json(response_text);
    TempDir dir;
    const fs::path file = dir / "sent_pages.json";
    {
        Ledger ledger(file);
        ledger.put(KEY_A, response, "請求書.png");
        ledger.save();
    }
    const std::string text = read_file(file);
    const std::string head = R"({")" + KEY_A + R"(": {"response": )" + response_text +
                             R"(, "label": "請求書.png", "sent_at": )";
    EXPECT_EQ(text.substr(0, head.size()), head);
    EXPECT_EQ(text.back(), '}');  // no line end

    Ledger again(file);
    const std::optional<Json> stored = again.get(KEY_A);
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, response);
    EXPECT_TRUE((*stored)["data"]["values"]["total_amount"].is_real());
    EXPECT_EQ(write_json_compact(*stored), response_text);
    EXPECT_TRUE(again.entries()[KEY_A]["sent_at"].is_real());
}

TEST(Ledger, OrderReplacementMissesAndForget) {
    TempDir dir;
    const fs::path file = dir / "sent_pages.json";
    const std::string c_key(64, 'c');
    const std::string e_key(64, 'e');
    write_file(file, R"({")" + KEY_B + R"(": 5, ")" + KEY_A + R"(": {"label": "x"}, ")" + e_key +
                         R"(": {"response": null}, ")" + c_key +
                         R"(": {"response": {"v": 1}, "label": "", "sent_at": 1.0}})");
    Ledger ledger(file);
    EXPECT_FALSE(ledger.get(KEY_B));  // not an object
    EXPECT_FALSE(ledger.get(KEY_A));  // no "response"
    EXPECT_FALSE(ledger.get(e_key));  // a response that is no object
    EXPECT_EQ(*ledger.get(c_key), parse_json(R"({"v": 1})"));

    // The copy handed out is the caller's own.
    Json copy = *ledger.get(c_key);
    copy.set("v", 2);
    EXPECT_EQ(*ledger.get(c_key), parse_json(R"({"v": 1})"));

    const std::string d_key(64, 'd');
    ledger.put(d_key, parse_json(R"({"v": 4})"));
    ledger.put(KEY_A, parse_json(R"({"v": 3})"), "a.png");  // replaced in its place
    ledger.forget(KEY_B);
    ledger.forget(KEY_B);  // forgetting twice is harmless
    EXPECT_EQ(*ledger.get(KEY_A), parse_json(R"({"v": 3})"));
    std::vector<std::string> keys;
    const Json entries = ledger.entries();
    for (const auto& [key, entry] : entries.as_object()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{KEY_A, e_key, c_key, d_key}));
    EXPECT_EQ(ledger.entries()[d_key]["label"], Json(""));

    ledger.save();
    Ledger again(file);
    EXPECT_EQ(again.entries(), ledger.entries());
    again.forget(d_key);  // forget works disabled or not, and only reaches the file on save
    EXPECT_TRUE(Ledger(file).get(d_key));
}

TEST(Ledger, InterruptedSaveLeavesTheOldFileWhole) {
    TempDir dir;
    const fs::path file = dir / "sent_pages.json";
    Ledger ledger(file);
    ledger.put(KEY_A, parse_json(R"({"v": 1})"));
    ledger.save();
    const std::string before = read_file(file);

    // A file size limit makes the write fail part way, as a full disk would.
    Json big = Json::object();
    big.set("text", std::string(200'000, 'x'));
    ledger.put(KEY_B, big);
    rlimit old_limit{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    rlimit small = old_limit;
    small.rlim_cur = 64 * 1024;
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    EXPECT_THROW(ledger.save(), fs::filesystem_error);
    setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_handler);

    EXPECT_EQ(read_file(file), before);
    EXPECT_TRUE(others_beside(file).empty());  // no half-written file left behind
    EXPECT_EQ(ledger.save(), file);            // and the next save succeeds
    EXPECT_TRUE(Ledger(file).get(KEY_B));
}

TEST(Ledger, EmptyLedgerSavesBraces) {
    TempDir dir;
    const fs::path file = dir / "a" / "b" / "sent_pages.json";
    Ledger ledger(file);
    EXPECT_EQ(ledger.save(), file);
    EXPECT_EQ(read_file(file), "{}");
}
