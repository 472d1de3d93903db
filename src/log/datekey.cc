/*
 * Works out the date four days before today, across month and year ends, and writes it as text
 * such as "6th March, 1994".
 */
#include "log/datekey.h"

#include <cstdio>

namespace {

const char* const kMonthNames[12] = {"January",   "February", "March",    "April",
                                     "May",       "June",     "July",     "August",
                                     "September", "October",  "November", "December"};

int month_length(int month, int year) {
  switch (month) {
    case 4:
    case 6:
    case 9:
    case 11:
      return 30;
    case 2:
      return year % 4 == 0 ? 29 : 28;
    default:
      return 31;
  }
}

}  // namespace

Date window_start(const Date& today) {
  Date start = today;
  // For days 1 to 4 this is zero or negative, and the last step below replaces it.
  start.day = static_cast<std::int8_t>(today.day - 4);
  if (today.day >= 5) return start;
  if (--start.month == 0) {
    start.month = 12;
    --start.year;
  }
  // The borrowed length is that of the month stepped back to, so month and year must change first:
  // 2 March 1994 gives 2 - 4 + 28, the 26th of February.
  start.day = static_cast<std::int8_t>(today.day - 4 + month_length(start.month, start.year));
  return start;
}

void make_datekey(const Date& today, char (&date_key)[kDateKeySize]) {
  format_date(window_start(today), date_key);
}

void format_date(const Date& start, char (&date_key)[kDateKeySize]) {
  char suffix[3];
  switch (start.day % 10) {
    case 1:
      std::snprintf(suffix, sizeof suffix, "st");
      break;
    case 2:
      std::snprintf(suffix, sizeof suffix, "nd");
      break;
    case 3:
      std::snprintf(suffix, sizeof suffix, "rd");
      break;
    default:
      std::snprintf(suffix, sizeof suffix, "th");
  }
  // Just fits the longest name, September, and its terminating null.
  char month_name[10];
  int mon = start.month;
  if (mon < 1 || mon > 12) mon = 1;  // only a broken clock gets here
  std::snprintf(month_name, sizeof month_name, "%s", kMonthNames[mon - 1]);
  // The array reference keeps its size, so sizeof bounds the write to the caller's whole buffer.
  std::snprintf(date_key, sizeof date_key, "%d%s %s, %d", start.day, suffix, month_name,
                start.year);
}
