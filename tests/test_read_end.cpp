// The line that tells a person who was elsewhere how and when a read ended.
#include <gtest/gtest.h>

#include <string>

#include "core/reading/read_end.h"

using namespace tavilo;

namespace {

TEST(ReadEnd, SaysHowAndAtWhatTimeOfDay) {
    struct Case {
        const char* name;
        ReadEnding ending;
        int hour, minute;
        const char* text;
    };
    const Case cases[] = {
        {"evening", ReadEnding::finished, 19, 42, "19:42に読み取りが終わりました"},
        {"morning, one-digit hour", ReadEnding::finished, 9, 5, "9:05に読み取りが終わりました"},
        {"midnight", ReadEnding::finished, 0, 0, "0:00に読み取りが終わりました"},
        {"stopped", ReadEnding::stopped, 23, 59, "23:59に読み取りを中止しました"},
        {"failed", ReadEnding::failed, 12, 7, "12:07に読み取りが失敗して止まりました"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read_end_text(c.ending, c.hour, c.minute), c.text);
    }
}

}  // namespace
