// brevonta-loggen: writes a board log for trying brevonta out, testing it and timing it.
//
// The log holds calls on every day up to and including today's early morning, so that
// the four days before today are its last days and today's first call ends the window.
// With --size the history grows until the log is about that many bytes, the window
// always at its end: the worst case, where every byte is read before the window.
//
//   brevonta-loggen [--today YYYY-MM-DD] [--days N | --size BYTES] [--seed N] [--lf]
//                   [--out FILE]
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "log/date.h"
#include "log/datekey.h"
#include "platform/clock.h"
#include "platform/files.h"

namespace {

const char* const kNames[] = {
    "Jane Doe",      "Matti Virtanen", "Pekka Nieminen", "Anna Korhonen",   "John Smith",
    "Liisa Makinen", "Sysop",          "Kari Laine",     "Maria Heikkinen", "Juha Koskinen"};
const char* const kPlaces[] = {"Helsinki", "Turku", "Tampere", "Oulu", "Espoo", "Lahti"};
const char* const kAreas[] = {"FIDONET.SYSOP", "LOCAL.CHAT", "NET.DEV", "FILES.NEW", "OS2.TALK"};
const char* const kWeekdays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                 "Thursday", "Friday", "Saturday"};

struct Random {
  std::uint64_t state;
  std::uint64_t next() {
    state += 0x9E3779B97F4A7C15ull;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  int below(int n) { return static_cast<int>(next() % static_cast<std::uint64_t>(n)); }
};

struct Writer {
  std::FILE* out;
  const char* eol;
  long long bytes = 0;
  void line(int minute_of_day, const char* fmt, ...) __attribute__((format(printf, 3, 4))) {
    char text[256];
    int len = std::snprintf(text, sizeof text, "%02d:%02d  ", (minute_of_day / 60) % 24,
                            minute_of_day % 60);
    va_list ap;
    va_start(ap, fmt);
    len += std::vsnprintf(text + len, sizeof text - static_cast<std::size_t>(len), fmt, ap);
    va_end(ap);
    len += std::snprintf(text + len, sizeof text - static_cast<std::size_t>(len), "%s", eol);
    if (out != nullptr) std::fwrite(text, 1, static_cast<std::size_t>(len), out);
    bytes += len;
  }
};

// Days are counted in the proleptic Gregorian calendar, where no time zone or summer
// time shifts a day. A month or day out of range carries over into the next (or back
// into the previous), as the C library's calendar would carry it.
std::chrono::sys_days day_number(int year, int month, int day) {
  using namespace std::chrono;
  const year_month first = std::chrono::year{year} / January + months{month - 1};
  return sys_days{first / 1} + days{day - 1};
}

// The fields of the day |offset| days from |base| that write_day reads.
std::tm day_of(std::chrono::sys_days base, long long offset) {
  using namespace std::chrono;
  const sys_days day = base + days{offset};
  const year_month_day date{day};
  std::tm d{};
  d.tm_year = static_cast<int>(date.year()) - 1900;
  d.tm_mon = static_cast<int>(static_cast<unsigned>(date.month())) - 1;
  d.tm_mday = static_cast<int>(static_cast<unsigned>(date.day()));
  d.tm_wday = static_cast<int>(weekday{day}.c_encoding());
  return d;
}

// One day of the board: its date line at midnight, then calls until |last_minute|.
// Evenings are busy, nights quiet, so the bulletin shows every shade.
void write_day(Writer& w, Random& r, const std::tm& d, int last_minute) {
  Date date{.year = static_cast<std::int16_t>(d.tm_year + 1900),
            .month = static_cast<std::int8_t>(d.tm_mon + 1),
            .day = static_cast<std::int8_t>(d.tm_mday)};
  char key[kDateKeySize];
  format_date(date, key);
  w.line(0, "----------  %s %s  ----------", kWeekdays[d.tm_wday], key);
  w.line(0, "Event: nightly maintenance done");
  int t = 5 + r.below(60);
  while (t < last_minute) {
    const bool evening = t >= 17 * 60;
    const int length = 1 + r.below(evening ? 45 : 20);
    const int end = t + length;
    if (end >= last_minute) break;
    w.line(t, "Connect 33600/ARQ/V34/LAPM/V42BIS on node 1");
    w.line(t, "Login: %s from %s", kNames[r.below(10)], kPlaces[r.below(6)]);
    const int actions = 2 + r.below(12);
    for (int i = 0; i < actions; ++i) {
      const int at = t + length * i / actions;
      switch (r.below(4)) {
        case 0:
          w.line(at, "Read %s, %d messages", kAreas[r.below(5)], r.below(80));
          break;
        case 1:
          w.line(at, "Download: %s.ZIP (%d bytes), CPS 3412", kAreas[r.below(5)],
                 1000 + r.below(900000));
          break;
        case 2:
          w.line(at, "Entered message to %s in %s", kNames[r.below(10)], kAreas[r.below(5)]);
          break;
        default:
          w.line(at, "Menu: %s", kAreas[r.below(5)]);
      }
    }
    w.line(end, " * Messages dumped: %d", r.below(30));
    w.line(end, "Logoff: on line %d minutes", length);
    t = end + 1 + r.below(evening ? 12 : 90);
  }
}

// Counted by a writer that writes nothing.
long long bytes_per_day(const char* eol) {
  Writer w{nullptr, eol};
  Random r{12345};
  std::tm d = day_of(day_number(2000, 1, 1), 0);
  for (int i = 0; i < 20; ++i) write_day(w, r, d, 24 * 60);
  return w.bytes / 20;
}

int usage() {
  std::fprintf(stderr,
               "usage: brevonta-loggen [--today YYYY-MM-DD] [--days N | --size BYTES] [--seed N] "
               "[--lf] [--out FILE]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // The log's bytes go out as they are, CR LF included, on every system.
  use_binary_standard_streams();
  const Date now = today();
  int year = now.year, month = now.month, day = now.day;
  long long days = 30, size = 0;
  std::uint64_t seed = 1;
  const char* eol = "\r\n";
  const char* out_name = nullptr;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    if (std::strcmp(a, "--lf") == 0) {
      eol = "\n";
    } else if (v == nullptr) {
      return usage();
    } else if (std::strcmp(a, "--today") == 0) {
      if (std::sscanf(v, "%d-%d-%d", &year, &month, &day) != 3) return usage();
      ++i;
    } else if (std::strcmp(a, "--days") == 0) {
      days = std::atoll(v);
      ++i;
    } else if (std::strcmp(a, "--size") == 0) {
      size = std::atoll(v);
      ++i;
    } else if (std::strcmp(a, "--seed") == 0) {
      seed = std::strtoull(v, nullptr, 10);
      ++i;
    } else if (std::strcmp(a, "--out") == 0) {
      out_name = v;
      ++i;
    } else {
      return usage();
    }
  }
  if (days < 4) days = 4;
  if (size > 0) days = 4 + size / bytes_per_day(eol);

  std::FILE* out = out_name != nullptr ? std::fopen(out_name, "wb") : stdout;
  if (out == nullptr) {
    std::perror(out_name);
    return 1;
  }
  static char buffer[1 << 20];
  std::setvbuf(out, buffer, _IOFBF, sizeof buffer);
  Writer w{out, eol};
  Random r{seed};
  const std::chrono::sys_days base = day_number(year, month, day);
  for (long long i = days; i >= 1; --i) write_day(w, r, day_of(base, -i), 24 * 60);
  // Today's first calls: the scan ends at the first of them.
  write_day(w, r, day_of(base, 0), 3 * 60);
  if (std::fflush(out) != 0 || (out != stdout && std::fclose(out) != 0)) {
    std::perror(out_name != nullptr ? out_name : "stdout");
    return 1;
  }
  return 0;
}
