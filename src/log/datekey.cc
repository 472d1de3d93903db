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
  start.da_day = static_cast<std::int8_t>(today.da_day - 4);
  if (today.da_day >= 5) return start;
  if (--start.da_mon == 0) {
    start.da_mon = 12;
    --start.da_year;
  }
  start.da_day =
      static_cast<std::int8_t>(today.da_day - 4 + month_length(start.da_mon, start.da_year));
  return start;
}

void make_datekey(const Date& today, char (&datestr)[kDateKeySize]) {
  format_date(window_start(today), datestr);
}

void format_date(const Date& start, char (&datestr)[kDateKeySize]) {
  char lisa[3];
  switch (start.da_day % 10) {
    case 1:
      std::snprintf(lisa, sizeof lisa, "st");
      break;
    case 2:
      std::snprintf(lisa, sizeof lisa, "nd");
      break;
    case 3:
      std::snprintf(lisa, sizeof lisa, "rd");
      break;
    default:
      std::snprintf(lisa, sizeof lisa, "th");
  }
  char kuukausi[10];
  int mon = start.da_mon;
  if (mon < 1 || mon > 12) mon = 1;  // only a broken clock gets here
  std::snprintf(kuukausi, sizeof kuukausi, "%s", kMonthNames[mon - 1]);
  std::snprintf(datestr, sizeof datestr, "%d%s %s, %d", start.da_day, lisa, kuukausi,
                start.da_year);
}
