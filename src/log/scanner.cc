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
// |vertstr| holds the last line delivered.
void search(LineSource& lokki, char (&vertstr)[kLineBufferSize], const char* text) {
  const std::size_t length = std::strlen(text);
  for (;;) {
    lokki.skip_lines_without(text, length);
    const bool got = lokki.read_line(vertstr);
    if (lokki.at_end()) return;  // the line that met the end is not examined
    if (got && std::strstr(vertstr, text) != nullptr) return;
  }
}

bool on_grid(std::int16_t hour, std::int16_t minute) {
  return hour >= 0 && hour < kHours && minute >= 0 && minute < kMinutes;
}

void mark_minutes(UsageGrid& k, int day, int hour, int from, int to) {
  for (int m = from; m <= to; ++m) k.k[day][hour][m] = 1;
}

void mark_hours(UsageGrid& k, int day, int from, int to) {
  for (int h = from; h <= to; ++h) mark_minutes(k, day, h, 0, kMinutes - 1);
}

// Marks the call from sh:sm to eh:em on day |paiva|; a call past midnight moves
// |paiva| on and marks its rest on the new day.
//
// A time off the grid (hour outside 0-23, minute outside 0-59, negative ones too)
// comes only from a damaged line. Such a call marks no minute at all: nothing it could
// mark is known to be true. Its hours still count for the day turns exactly as read,
// here and in the scan, so that a damaged line moves the window no differently from
// the hours it shows.
void mark_call(UsageGrid& k, std::int16_t& paiva, std::int16_t sh, std::int16_t sm, std::int16_t eh,
               std::int16_t em) {
  const bool marks = on_grid(sh, sm) && on_grid(eh, em);
  if (sh > eh) {
    if (marks) {
      mark_minutes(k, paiva, sh, sm, kMinutes - 1);
      mark_hours(k, paiva, sh + 1, kHours - 1);
    }
    ++paiva;
    if (marks && paiva < kDays) {
      mark_hours(k, paiva, 0, eh - 1);
      mark_minutes(k, paiva, eh, 0, em);
    }
    return;
  }
  if (!marks) return;
  if (sh == eh) {
    mark_minutes(k, paiva, sh, sm, em);  // nothing when em < sm
    return;
  }
  mark_minutes(k, paiva, sh, sm, kMinutes - 1);
  mark_hours(k, paiva, sh + 1, eh - 1);
  mark_minutes(k, paiva, eh, 0, em);
}

}  // namespace

void read_time(char* vertstr, std::int16_t& hour, std::int16_t& minute) {
  char* p = vertstr;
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

void scan_log(LineSource& lokki, const Date& today, UsageGrid& k) {
  char datestr[kDateKeySize];
  make_datekey(today, datestr);
  std::memset(&k, 0, sizeof k);
  lokki.rewind();

  char vertstr[kLineBufferSize] = {};
  std::int16_t paiva = 0, alkutun = 0, alkumin = 0, lopputun = 0, loppumin = 0;

  search(lokki, vertstr, datestr);
  // A log that delivers no line at all (empty, or a Ctrl-Z first) has no time to read:
  // the grid stays clear.
  if (!lokki.delivered_any()) return;
  for (;;) {
    read_time(vertstr, alkutun, alkumin);
    // A call that starts at an earlier hour than the last one ended is on the next day.
    if (alkutun < lopputun) ++paiva;
    if (paiva >= kDays) return;  // the call belongs to today, which is not shown
    search(lokki, vertstr, kClosingText);
    read_time(vertstr, lopputun, loppumin);
    mark_call(k, paiva, alkutun, alkumin, lopputun, loppumin);
    search(lokki, vertstr, kLoginText);
    if (lokki.at_end() || paiva >= kDays) return;
  }
}
