#pragma once
// What the window tells a person who was elsewhere when a read ended: how, and at what time.
#include <string>

namespace tavilo {

enum class ReadEnding { finished, stopped, failed };

// "19:42に読み取りが終わりました", "9:05に読み取りを中止しました" or
// "0:00に読み取りが失敗して止まりました": the time of day as a clock shows it (hour 0–23 without a
// leading zero, minutes in two digits).
std::string read_end_text(ReadEnding ending, int hour, int minute);

}  // namespace tavilo
