// Where the person left off: the recent folders and the subfolder choice, kept owner-only
// beside the ledger; a damaged file and folders gone since are passed over without a word.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/session/folder_choice.h"
#include "support.h"

namespace tavilo {
namespace {

namespace fs = std::filesystem;
using testsupport::EnvGuard;
using testsupport::TempDir;

class FolderChoiceFile : public testing::Test {
  protected:
    TempDir root_;
    EnvGuard appdata_{"APPDATA", (root_ / "appdata").string()};
    EnvGuard home_{"HOME", (root_ / "home").string()};

    fs::path folder(const std::string& name) {
        const fs::path path = root_ / name;
        fs::create_directories(path);
        return path;
    }
};

TEST_F(FolderChoiceFile, KeepsTheNewestFirstOnceAndAtMostEight) {
    EXPECT_TRUE(load_folder_choice().recent.empty()) << "no file yet";
    FolderChoice choice;
    for (int i = 1; i <= 10; ++i)
        choice = with_recent_folder(choice, folder("月" + std::to_string(i)));
    choice = with_recent_folder(choice, folder("月5"));  // again: to the front, not twice
    choice = with_recent_folder(choice, root_ / "月9" / ".");
    choice.read_subfolders = true;
    save_folder_choice(choice);

    const fs::path file = default_folder_choice_path();
    EXPECT_EQ(file.parent_path(), (root_ / "appdata" / "KelvoraDemo"));
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    const FolderChoice kept = load_folder_choice();
    ASSERT_EQ(kept.recent.size(), RECENT_FOLDERS_KEPT);
    std::vector<std::string> expected_order = {"月9", "月5", "月10", "月8",
                                               "月7", "月6", "月4",  "月3"};
    for (std::size_t i = 0; i < expected_order.size(); ++i)
        EXPECT_EQ(kept.recent[i].lexically_normal(), (root_ / expected_order[i]).lexically_normal())
            << i;
    EXPECT_TRUE(kept.read_subfolders);

    // A folder removed since is no longer offered.
    fs::remove_all(root_ / "月5");
    const FolderChoice later = load_folder_choice();
    ASSERT_EQ(later.recent.size(), RECENT_FOLDERS_KEPT - 1);
    EXPECT_EQ(later.recent[1].lexically_normal(), (root_ / "月10").lexically_normal());
}

TEST_F(FolderChoiceFile, ADamagedFileIsPassedOver) {
    const fs::path file = default_folder_choice_path();
    const fs::path kept_folder = folder("2026-11");
    const struct {
        std::string text;
        std::size_t recent;
        bool subfolders;
    } cases[] = {
        {"", 0, false},
        {"{\"recent_folders\": [", 0, false},
        {"\xff\xfe not json", 0, false},
        {"[1, 2]", 0, false},
        {"{\"recent_folders\": \"x\", \"read_subfolders\": \"yes\"}", 0, false},
        {"{\"recent_folders\": [1, null, \"\", \"" + kept_folder.string() +
             "\"], "
             "\"read_subfolders\": true}",
         1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        testsupport::write_file(file, c.text);
        const FolderChoice choice = load_folder_choice();
        EXPECT_EQ(choice.recent.size(), c.recent);
        EXPECT_EQ(choice.read_subfolders, c.subfolders);
    }
}

}  // namespace
}  // namespace tavilo
