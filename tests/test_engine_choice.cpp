// Which engine reads: the names, the kept choice and the default without one.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "core/reading/engine_choice.h"
#include "support.h"

using namespace tavilo;
using testsupport::TempDir;

namespace {

namespace fs = std::filesystem;

TEST(EngineChoice, NamesRoundTripAndOthersAreRefused) {
    for (ReadingEngine engine : {ReadingEngine::service, ReadingEngine::local})
        EXPECT_EQ(engine_from_name(engine_name(engine)), engine);
    for (const char* other : {"", "Local", "local ", "tesseract", "paid"})
        EXPECT_EQ(engine_from_name(other), std::nullopt) << other;
}

TEST(EngineChoice, DefaultIsTheKeptChoiceElseTheKey) {
    struct Case {
        std::optional<ReadingEngine> kept;
        bool key_found;
        ReadingEngine expected;
    };
    const Case cases[] = {
        {std::nullopt, true, ReadingEngine::service},
        {std::nullopt, false, ReadingEngine::local},
        {ReadingEngine::local, true, ReadingEngine::local},
        {ReadingEngine::service, false, ReadingEngine::service},
    };
    for (const Case& c : cases)
        EXPECT_EQ(default_engine(c.kept, c.key_found), c.expected)
            << c.key_found << " " << (c.kept ? engine_name(*c.kept) : "none");
}

TEST(EngineChoice, KeptOwnerOnlyAndDamagedFilesAreAskedAgain) {
    TempDir dir;
    const fs::path file = dir.path() / "data" / "engine.json";
    EXPECT_EQ(load_engine_choice(file), std::nullopt);  // never chosen
    save_engine_choice(ReadingEngine::local, file);
    EXPECT_EQ(load_engine_choice(file), ReadingEngine::local);
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    save_engine_choice(ReadingEngine::service, file);
    EXPECT_EQ(load_engine_choice(file), ReadingEngine::service);

    for (const char* damaged : {"", "{", "[\"local\"]", "{\"engine\": 1}", "{\"engine\": \"x\"}"}) {
        testsupport::write_file(file, damaged);
        EXPECT_EQ(load_engine_choice(file), std::nullopt) << damaged;
    }
}

TEST(EngineChoice, DefaultPathIsBesideTheLedger) {
    TempDir appdata;
    testsupport::EnvGuard env("APPDATA", appdata.path().string());
    EXPECT_EQ(default_engine_choice_path(), appdata.path() / "KelvoraDemo" / "engine.json");
    save_engine_choice(ReadingEngine::local);
    EXPECT_EQ(load_engine_choice(), ReadingEngine::local);
}

}  // namespace
