/*
 * Feeds make_datekey a table of dates and compares each key it writes with the text for four days
 * earlier, such as 10 March 1994 giving "6th March, 1994".
 */
#include "log/datekey.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct KeyCase {
  int year, month, day;
  const char* key;
};

TEST(DateKey, FourDaysBeforeToday) {
  // The suffix follows the last digit alone, hence "11st" and "13rd". The year 2100 counts as a
  // leap year, so its 1 March goes back to 26th February.
  const KeyCase cases[] = {
      {1994, 3, 10, "6th March, 1994"},      {1994, 5, 5, "1st May, 1994"},
      {1994, 5, 4, "30th April, 1994"},      {1994, 8, 1, "28th July, 1994"},
      {1995, 1, 1, "28th December, 1994"},   {1995, 3, 2, "26th February, 1995"},
      {1996, 3, 2, "27th February, 1996"},   {2000, 3, 1, "26th February, 2000"},
      {2100, 3, 1, "26th February, 2100"},   {1994, 6, 15, "11st June, 1994"},
      {1994, 6, 17, "13rd June, 1994"},      {1994, 10, 26, "22nd October, 1994"},
      {2026, 12, 24, "20th December, 2026"}, {2027, 1, 4, "31st December, 2026"},
      {2024, 3, 4, "29th February, 2024"},   {2026, 10, 3, "29th September, 2026"},
  };
  for (const auto& c : cases) {
    char key[kDateKeySize];
    make_datekey(Date{.year = static_cast<std::int16_t>(c.year),
                      .month = static_cast<std::int8_t>(c.month),
                      .day = static_cast<std::int8_t>(c.day)},
                 key);
    EXPECT_EQ(std::string(key), c.key) << c.year << "-" << c.month << "-" << c.day;
  }
}

}  // namespace
