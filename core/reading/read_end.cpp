#include "core/reading/read_end.h"

#include <cstdio>

namespace tavilo {

std::string read_end_text(ReadEnding ending, int hour, int minute) {
    char clock[16];
    std::snprintf(clock, sizeof clock, "%d:%02d", hour, minute);
    switch (ending) {
        case ReadEnding::stopped:
            return std::string(clock) + "に読み取りを中止しました";
        case ReadEnding::failed:
            return std::string(clock) + "に読み取りが失敗して止まりました";
        case ReadEnding::finished:
            break;
    }
    return std::string(clock) + "に読み取りが終わりました";
}

}  // namespace tavilo
