#include "log/scanner.h"

#include <cstring>

#include "log/datekey.h"

namespace {

bool is_space(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// A decimal number as C reads one: leading white space, an optional sign, digits up to
// the first other character, 0 when there are none. Only the low 16 bits are kept,
// and unsigned arithmetic keeps every overflow defined.
std::int16_t read_number(const char* s) {
  while (is_space(*s)) ++s;
  bool negative = false;
  if (*s == '+' || *s == '-') negative = *s++ == '-';
  std::uint16_t value = 0;
  for (; *s >= '0' && *s <= '9'; ++s) value = static_cast<std::uint16_t>(value * 10u + (*s - '0'));
  if (negative) value = static_cast<std::uint16_t>(0u - value);
  return static_cast<std::int16_t>(value);
}

// Reads one line after another until one holds |text| or the log ends; then
// |line| holds the last line delivered.
void search(LineSource& log, char (&line)[kLineBufferSize], const char* text) {
  const std::size_t length = std::strlen(text);
  for (;;) {
    log.skip_lines_without(text, length);
    const bool got = log.read_line(line);
    if (log.at_end()) return;  // the line that met the end is not examined
    if (got && std::strstr(line, text) != nullptr) return;
  }
}

bool on_grid(std::int16_t hour, std::int16_t minute) {
  return hour >= 0 && hour < kHours && minute >= 0 && minute < kMinutes;
}

void mark_minutes(UsageGrid& grid, int day, int hour, int from, int to) {
  for (int m = from; m <= to; ++m) grid.used[day][hour][m] = 1;
}

void mark_hours(UsageGrid& grid, int day, int from, int to) {
  for (int h = from; h <= to; ++h) mark_minutes(grid, day, h, 0, kMinutes - 1);
}

// Marks the call from sh:sm to eh:em on day |day|; a call past midnight moves
// |day| on and marks its rest on the new day.
//
// A time off the grid (hour outside 0-23, minute outside 0-59, negative ones too)
// comes only from a damaged line. Such a call marks no minute at all: nothing it could
// mark is known to be true. Its hours still count for the day turns exactly as read,
// here and in the scan, so that a damaged line moves the window no differently from
// the hours it shows.
void mark_call(UsageGrid& grid, std::int16_t& day, std::int16_t sh, std::int16_t sm,
               std::int16_t eh, std::int16_t em) {
  const bool marks = on_grid(sh, sm) && on_grid(eh, em);
  if (sh > eh) {
    if (marks) {
      mark_minutes(grid, day, sh, sm, kMinutes - 1);
      mark_hours(grid, day, sh + 1, kHours - 1);
    }
    ++day;
    if (marks && day < kDays) {
      mark_hours(grid, day, 0, eh - 1);
      mark_minutes(grid, day, eh, 0, em);
    }
    return;
  }
  if (!marks) return;
  if (sh == eh) {
    mark_minutes(grid, day, sh, sm, em);  // nothing when em < sm
    return;
  }
  mark_minutes(grid, day, sh, sm, kMinutes - 1);
  mark_hours(grid, day, sh + 1, eh - 1);
  mark_minutes(grid, day, eh, 0, em);
}

}  // namespace

void read_time(char* line, std::int16_t& hour, std::int16_t& minute) {
  char* p = line;
  while (*p == ':') ++p;
  if (*p == '\0') {
    hour = minute = 0;
    return;
  }
  char* rest = nullptr;  // where the minute field is looked for; none without a colon
  if (char* colon = std::strchr(p, ':')) {
    *colon = '\0';
    rest = colon + 1;
  }
  hour = read_number(p);
  minute = 0;
  if (rest == nullptr) return;
  while (*rest == ' ') ++rest;
  if (*rest == '\0') return;
  if (char* blank = std::strchr(rest, ' ')) *blank = '\0';
  minute = read_number(rest);
}

void scan_log(LineSource& log, const Date& today, UsageGrid& grid) {
  char date_key[kDateKeySize];
  make_datekey(today, date_key);
  std::memset(&grid, 0, sizeof grid);
  log.rewind();

  char line[kLineBufferSize] = {};
  std::int16_t day = 0, start_hour = 0, start_minute = 0, end_hour = 0, end_minute = 0;

  search(log, line, date_key);
  // A log that delivers no line at all (empty, or a Ctrl-Z first) has no time to read:
  // the grid stays clear.
  if (!log.delivered_any()) return;
  for (;;) {
    read_time(line, start_hour, start_minute);
    // A call that starts at an earlier hour than the last one ended is on the next day.
    if (start_hour < end_hour) ++day;
    if (day >= kDays) return;  // the call belongs to today, which is not shown
    search(log, line, kClosingText);
    read_time(line, end_hour, end_minute);
    mark_call(grid, day, start_hour, start_minute, end_hour, end_minute);
    search(log, line, kLoginText);
    if (log.at_end() || day >= kDays) return;
  }
}
