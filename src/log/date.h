// A calendar date as the program holds it: today's date and the first day of the
// window that the bulletin shows.
#pragma once

#include <cstdint>

struct Date {
  std::int16_t da_year;  // the full year, such as 1994
  std::int8_t da_day;    // 1 to 31
  std::int8_t da_mon;    // 1 to 12
};
