// brevonta-loggen: writes a board log for trying brevonta out, testing it and timing it.
//
// The log holds calls on every day up to and including today's early morning, so that
// the four days before today are its last days and today's first call ends the window.
// With --size the history grows until the log is about that many bytes, the window
// always at its end: the worst case, where every byte is read before the window. A size
// below that of the four days alone leaves calls out, so that the log still has it.
//
// The shapes below are logs that a board may well write and that once made the fast
// reading slow; the benchmark times each of them. They combine freely, and without any
// of them the log is byte for byte what it has always been.
//
//   --eol STYLE       the line end: crlf (the board's own, the default), lf, lfcr,
//                     crcrlf, or cr (a CR alone); --lf is --eol lf
//   --lone-cr         one CR inside the log's first line, after its 20th byte, with text
//                     on both sides
//   --cr-stretch N    the lines in the first N bytes end with a CR alone, the rest with
//                     the --eol style
//   --false-pairs     every call also logs a mailer's handshake: lines of the date key's
//                     first and last characters at the key's length apart, on about
//                     half of all offsets of the log, never the key itself
//   --window-at P     with --size: the window's first day starts at P percent of the
//                     log, and its four days fill the rest, with that many times more
//                     calls a day; the history before it is as usual
//
//   brevonta-loggen [--today YYYY-MM-DD] [--days N | --size BYTES] [--seed N]
//                   [--lf | --eol STYLE] [--lone-cr] [--cr-stretch BYTES] [--false-pairs]
//                   [--window-at PERCENT] [--out FILE]
#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/date.h"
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

// Where --lone-cr puts its CR: inside the first line, the day's date line, which is
// always longer.
constexpr int kLoneCrAt = 20;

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
  long long cr_stretch = 0;  // the lines in the first this many bytes end with a CR alone
  bool lone_cr = false;
  long long bytes = 0;
  void line(int minute_of_day, const char* fmt, ...) __attribute__((format(printf, 3, 4))) {
    char text[256];
    // The time by hand, as "%02d:%02d  " would write it: printf is most of the cost.
    const int hour = (minute_of_day / 60) % 24, minute = minute_of_day % 60;
    const char prefix[] = {static_cast<char>('0' + hour / 10),
                           static_cast<char>('0' + hour % 10),
                           ':',
                           static_cast<char>('0' + minute / 10),
                           static_cast<char>('0' + minute % 10),
                           ' ',
                           ' '};
    std::memcpy(text, prefix, sizeof prefix);
    int len = sizeof prefix;
    va_list ap;
    va_start(ap, fmt);
    len += std::vsnprintf(text + len, sizeof text - static_cast<std::size_t>(len), fmt, ap);
    va_end(ap);
    if (lone_cr && bytes == 0 && len > kLoneCrAt) {
      std::memmove(text + kLoneCrAt + 1, text + kLoneCrAt,
                   static_cast<std::size_t>(len - kLoneCrAt));
      text[kLoneCrAt] = '\r';
      ++len;
    }
    const char* end = bytes < cr_stretch ? "\r" : eol;
    const std::size_t end_len = std::strlen(end);
    std::memcpy(text + len, end, end_len);
    len += static_cast<int>(end_len);
    if (out != nullptr) std::fwrite(text, 1, static_cast<std::size_t>(len), out);
    bytes += len;
  }
};

// How the days are filled.
struct Shape {
  // Time runs this many times finer: a day holds that many times more calls, each that
  // much shorter, and the log still shows only whole minutes.
  long long scale = 1;
  // The text of a handshake line, or none.
  const char* handshake = nullptr;
  // Only every this many calls is written: a log smaller than its four days would be.
  long long keep_every = 1;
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
void write_day(Writer& w, Random& r, const std::tm& d, int last_minute, const Shape& shape) {
  Date date{.year = static_cast<std::int16_t>(d.tm_year + 1900),
            .month = static_cast<std::int8_t>(d.tm_mon + 1),
            .day = static_cast<std::int8_t>(d.tm_mday)};
  char key[kDateKeySize];
  format_date(date, key);
  w.line(0, "----------  %s %s  ----------", kWeekdays[d.tm_wday], key);
  w.line(0, "Event: nightly maintenance done");
  // Times are in units of 1/scale minute.
  const long long scale = shape.scale;
  const auto minute = [scale](long long units) { return static_cast<int>(units / scale); };
  const long long last = last_minute * scale;
  long long t = 5 + r.below(60);
  long long calls = 0;
  Writer skipped{nullptr, w.eol};
  while (t < last) {
    const bool evening = t >= 17 * 60 * scale;
    const int length = 1 + r.below(evening ? 45 : 20);
    const long long end = t + length;
    if (end >= last) break;
    // A call left out still draws its numbers, so that the calls kept are as they were.
    Writer& to = calls++ % shape.keep_every == 0 ? w : skipped;
    to.line(minute(t), "Connect 33600/ARQ/V34/LAPM/V42BIS on node 1");
    if (shape.handshake != nullptr) {
      for (int i = 24 + r.below(16); i > 0; --i) to.line(minute(t), "EMSI: %s", shape.handshake);
    }
    to.line(minute(t), "Login: %s from %s", kNames[r.below(10)], kPlaces[r.below(6)]);
    const int actions = 2 + r.below(12);
    for (int i = 0; i < actions; ++i) {
      const int at = minute(t + length * i / actions);
      switch (r.below(4)) {
        case 0:
          to.line(at, "Read %s, %d messages", kAreas[r.below(5)], r.below(80));
          break;
        case 1:
          to.line(at, "Download: %s.ZIP (%d bytes), CPS 3412", kAreas[r.below(5)],
                  1000 + r.below(900000));
          break;
        case 2:
          to.line(at, "Entered message to %s in %s", kNames[r.below(10)], kAreas[r.below(5)]);
          break;
        default:
          to.line(at, "Menu: %s", kAreas[r.below(5)]);
      }
    }
    to.line(minute(end), " * Messages dumped: %d", r.below(30));
    to.line(minute(end), "Logoff: on line %d minutes", length);
    t = end + 1 + r.below(evening ? 12 : 90);
  }
}

// Counted by a writer that writes nothing.
long long bytes_per_day(const char* eol, const Shape& shape) {
  Writer w{nullptr, eol};
  Random r{12345};
  std::tm d = day_of(day_number(2000, 1, 1), 0);
  for (int i = 0; i < 20; ++i) write_day(w, r, d, 24 * 60, shape);
  return w.bytes / 20;
}

// A handshake line's text for |key|: runs of its first character, each followed by as
// many of its last, both as long as the key less one, so that wherever a run of the
// first begins, the last stands the key's length further on. A filter that tests only
// those two bytes finds a candidate on half of the line; the key is never there.
void false_pairs(const char* key, char (&text)[200]) {
  const std::size_t run = std::max<std::size_t>(std::strlen(key), 2) - 1;
  constexpr std::size_t kLength = 184;  // with its time and label, 197 characters
  for (std::size_t i = 0; i < kLength; ++i) text[i] = (i / run) % 2 == 0 ? key[0] : key[run];
  text[kLength] = '\0';
}

int usage() {
  std::fprintf(stderr,
               "usage: brevonta-loggen [--today YYYY-MM-DD] [--days N | --size BYTES] [--seed N] "
               "[--lf | --eol crlf|lf|lfcr|crcrlf|cr] [--lone-cr] [--cr-stretch BYTES] "
               "[--false-pairs] [--window-at PERCENT] [--out FILE]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // The log's bytes go out as they are, CR LF included, on every system.
  use_binary_standard_streams();
  const Date now = today();
  int year = now.year, month = now.month, day = now.day;
  long long days = 30, size = 0, cr_stretch = 0;
  double window_at = -1;
  bool lone_cr = false, pairs = false;
  std::uint64_t seed = 1;
  const char* eol = "\r\n";
  const char* out_name = nullptr;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    if (std::strcmp(a, "--lf") == 0) {
      eol = "\n";
    } else if (std::strcmp(a, "--lone-cr") == 0) {
      lone_cr = true;
    } else if (std::strcmp(a, "--false-pairs") == 0) {
      pairs = true;
    } else if (v == nullptr) {
      return usage();
    } else if (std::strcmp(a, "--eol") == 0) {
      const char* const styles[][2] = {
          {"crlf", "\r\n"}, {"lf", "\n"}, {"lfcr", "\n\r"}, {"crcrlf", "\r\r\n"}, {"cr", "\r"}};
      eol = nullptr;
      for (const auto& s : styles) {
        if (std::strcmp(v, s[0]) == 0) eol = s[1];
      }
      if (eol == nullptr) return usage();
      ++i;
    } else if (std::strcmp(a, "--today") == 0) {
      if (std::sscanf(v, "%d-%d-%d", &year, &month, &day) != 3) return usage();
      ++i;
    } else if (std::strcmp(a, "--days") == 0) {
      days = std::atoll(v);
      ++i;
    } else if (std::strcmp(a, "--size") == 0) {
      size = std::atoll(v);
      ++i;
    } else if (std::strcmp(a, "--cr-stretch") == 0) {
      cr_stretch = std::atoll(v);
      ++i;
    } else if (std::strcmp(a, "--window-at") == 0) {
      char* rest = nullptr;
      window_at = std::strtod(v, &rest);
      if (*rest != '\0' || !(window_at >= 0 && window_at < 100)) return usage();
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
  if (window_at >= 0 && size <= 0) return usage();

  // The handshake is built on the key that brevonta will look for on --today.
  Shape history;
  char key[kDateKeySize];
  char handshake[200];
  if (pairs) {
    const Date given{.year = static_cast<std::int16_t>(year),
                     .month = static_cast<std::int8_t>(month),
                     .day = static_cast<std::int8_t>(day)};
    make_datekey(given, key);
    false_pairs(key, handshake);
    history.handshake = handshake;
  }
  Shape window = history;
  if (days < 4) days = 4;
  if (size > 0) {
    const long long per_day = bytes_per_day(eol, history);
    if (window_at >= 0) {
      const auto before = static_cast<long long>(static_cast<double>(size) * window_at / 100);
      days = 4 + before / per_day;
      // A busy day holds more than |scale| ordinary ones: fewer minutes go unused at its
      // end. Its size is measured on a busy day, so that the window fills the rest.
      Shape busy = history;
      busy.scale = 64;
      const long long per_scale = std::max(1LL, bytes_per_day(eol, busy) / busy.scale);
      window.scale = std::max(1LL, (size - before) / (4 * per_scale));
    } else {
      // The four days of the window count towards the size.
      days = std::max(4LL, size / per_day);
      // Under four days and today's early hours: fewer calls a day.
      const long long least = 4 * per_day + per_day / 16;
      if (size < least) history.keep_every = window.keep_every = (least + size - 1) / size;
    }
  }

  std::FILE* out = out_name != nullptr ? std::fopen(out_name, "wb") : stdout;
  if (out == nullptr) {
    std::perror(out_name);
    return 1;
  }
  static char buffer[1 << 20];
  std::setvbuf(out, buffer, _IOFBF, sizeof buffer);
  Writer w{out, eol, cr_stretch, lone_cr};
  Random r{seed};
  const std::chrono::sys_days base = day_number(year, month, day);
  for (long long i = days; i >= 1; --i) {
    write_day(w, r, day_of(base, -i), 24 * 60, i <= 4 ? window : history);
  }
  // Today's first calls: the scan ends at the first of them.
  write_day(w, r, day_of(base, 0), 3 * 60, history);
  if (std::fflush(out) != 0 || (out != stdout && std::fclose(out) != 0)) {
    std::perror(out_name != nullptr ? out_name : "stdout");
    return 1;
  }
  return 0;
}
