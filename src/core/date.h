// A calendar date as the program holds it: today's date and the first day of the
// window that the bulletin shows.
#pragma once

#include <cstdint>

struct Date {
  std::int16_t year;  // the full year, such as 1994
  std::int8_t month;  // 1 to 12
  std::int8_t day;    // 1 to 31
};
