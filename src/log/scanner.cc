#include "log/scanner.h"

#include <algorithm>
#include <cstring>

#include "log/datekey.h"

namespace {

bool is_space(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// A decimal number as C reads one: leading white space, an optional sign, digits up to
// the first other character, 0 when there are none. Only the low 16 bits are kept,
// and unsigned arithmetic keeps every overflow defined.
std::int16_t read_number(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && is_space(s[i])) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  std::uint16_t value = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    value = static_cast<std::uint16_t>(value * 10u + (s[i] - '0'));
  }
  if (negative) value = static_cast<std::uint16_t>(0u - value);
  return static_cast<std::int16_t>(value);
}

// Whether |line| holds |text| before its first zero byte, where a line's text ends for
// the board's program.
bool holds(std::string_view line, std::string_view text) {
  const std::size_t at = line.find(text);
  return at != std::string_view::npos && std::memchr(line.data(), '\0', at) == nullptr;
}

// Reads one piece after another until one holds |text| or the log ends; then |line| is
// the last piece delivered. Returns whether this search delivered one.
bool search(LineSource& log, std::string_view& line, std::string_view text) {
  bool delivered = false;
  for (;;) {
    log.skip_lines_without(text.data(), text.size());
    const bool got = log.read_line(line);
    delivered |= got;
    if (log.at_end()) return delivered;  // the line that met the end is not examined
    if (got && holds(line, text)) return delivered;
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

void read_time(std::string_view line, std::int16_t& hour, std::int16_t& minute) {
  line = line.substr(0, line.find('\0'));
  const std::size_t first = line.find_first_not_of(':');
  if (first == std::string_view::npos) {
    hour = minute = 0;
    return;
  }
  line.remove_prefix(first);
  const std::size_t colon = line.find(':');
  hour = read_number(line.substr(0, colon));
  minute = 0;
  if (colon == std::string_view::npos) return;
  std::string_view rest = line.substr(colon + 1);
  rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
  if (rest.empty()) return;
  minute = read_number(rest.substr(0, rest.find(' ')));
}

void scan_log(LineSource& log, const Date& today, UsageGrid& grid) {
  char date_key[kDateKeySize];
  make_datekey(today, date_key);
  std::memset(&grid, 0, sizeof grid);
  log.rewind();

  std::string_view line;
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
    const bool closed_on_another_line = search(log, line, kClosingText);
    read_time(line, end_hour, end_minute);
    // The board's program cuts a line at the fields of its time as it reads them: the
    // line read for the start again, when no other came, gives its hour and minute 0.
    if (!closed_on_another_line) end_minute = 0;
    mark_call(grid, day, start_hour, start_minute, end_hour, end_minute);
    search(log, line, kLoginText);
    if (log.at_end() || day >= kDays) return;
  }
}
