#include "log/scanner.h"

#include <algorithm>
#include <cstring>

#include "log/datekey.h"

namespace {

bool is_space(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// A decimal number as C reads one from [s, end): leading white space, an optional sign,
// digits up to the first other character, 0 when there are none. Only the low 16 bits
// are kept, and unsigned arithmetic keeps every overflow defined.
std::int16_t read_number(const char* s, const char* end) {
  while (s != end && is_space(*s)) ++s;
  bool negative = false;
  if (s != end && (*s == '+' || *s == '-')) negative = *s++ == '-';
  std::uint16_t value = 0;
  for (; s != end && *s >= '0' && *s <= '9'; ++s) {
    value = static_cast<std::uint16_t>(value * 10u + (*s - '0'));
  }
  if (negative) value = static_cast<std::uint16_t>(0u - value);
  return static_cast<std::int16_t>(value);
}

// Whether |line| holds |text| before its first zero byte, where a line's text ends for
// the board's program. Looked for by the text's first byte that is not a blank: blanks
// stand everywhere in a line.
bool holds(std::string_view line, std::string_view text) {
  if (text.size() > line.size()) return false;
  if (text.empty()) return true;
  const std::size_t k = std::min(text.find_first_not_of(' '), text.size() - 1);
  const char* const data = line.data();
  const std::size_t last = line.size() - text.size() + k;  // where text[k] may stand
  for (std::size_t from = k; from <= last;) {
    const void* found = std::memchr(data + from, text[k], last + 1 - from);
    if (found == nullptr) return false;
    const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(found) - data) - k;
    if (std::memcmp(data + at, text.data(), text.size()) == 0) {
      return std::memchr(data, '\0', at) == nullptr;
    }
    from = at + k + 1;
  }
  return false;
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
  const char* p = line.data();
  const char* const end = p + line.size();
  // The text ends at the line's end or at its first zero byte.
  const auto ends = [end](const char* q) { return q == end || *q == '\0'; };
  while (!ends(p) && *p == ':') ++p;
  if (ends(p)) {
    hour = minute = 0;
    return;
  }
  const char* colon = p;
  while (!ends(colon) && *colon != ':') ++colon;
  hour = read_number(p, colon);
  minute = 0;
  if (ends(colon)) return;  // no minute field without a colon
  const char* rest = colon + 1;
  while (!ends(rest) && *rest == ' ') ++rest;
  if (ends(rest)) return;
  const char* blank = rest;
  while (!ends(blank) && *blank != ' ') ++blank;
  minute = read_number(rest, blank);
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
