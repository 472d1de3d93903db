// The usage grid: for each of the four days of the window, each hour and each minute,
// whether a caller was on line. The scanner fills it, the bulletin writer reads it.
#pragma once

#include <cstdint>

constexpr int kDays = 4;
constexpr int kHours = 24;
constexpr int kMinutes = 60;

struct UsageGrid {
  // used[day][hour][minute] is 0 or 1, never anything else.
  std::uint8_t used[kDays][kHours][kMinutes];
};
