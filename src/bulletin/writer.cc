/*
 * Turns a usage grid into the bulletin's bytes: frame and titles first, then a row for each hour,
 * then the bottom border. Every piece is appended through one bounded buffer object, so the
 * drawing code checks no lengths itself. An overflow sticks until the end, where the length is
 * reported as 0.
 */
#include "bulletin/writer.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// The shade of a minute by the number of days it was used on.
constexpr char kShades[kDays + 1] = {'\xFA', '\xB0', '\xB1', '\xB2', '\xDB'};

// Appends to a fixed buffer; once anything does not fit, everything after is dropped
// and the result reports the overflow.
class Out {
 public:
  Out(char* buf, std::size_t capacity) : buf_(buf), capacity_(capacity) {}

  void text(const char* s) { bytes(s, std::strlen(s)); }
  void repeat(char c, int count) {
    for (int i = 0; i < count; ++i) bytes(&c, 1);
  }
  // The attribute counts the hidden this as argument 1, so the format string is argument 2.
  void format(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    if (overflow_) return;
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(buf_ + len_, capacity_ - len_, fmt, ap);
    va_end(ap);
    // vsnprintf also needs room for its terminator, so text exactly filling the remaining space
    // counts as overflow. The next append overwrites that terminator.
    if (n < 0 || static_cast<std::size_t>(n) >= capacity_ - len_) {
      overflow_ = true;
      return;
    }
    len_ += static_cast<std::size_t>(n);
  }
  // Every line of the bulletin ends with CR LF, whatever the host's own line end.
  void line_end() { bytes("\r\n", 2); }

  std::size_t result() const { return overflow_ ? 0 : len_; }

 private:
  void bytes(const char* s, std::size_t n) {
    // len_ never exceeds capacity_, so the subtraction cannot wrap.
    if (overflow_ || n > capacity_ - len_) {
      overflow_ = true;
      return;
    }
    std::memcpy(buf_ + len_, s, n);
    len_ += n;
  }

  char* buf_;
  std::size_t capacity_;
  std::size_t len_ = 0;
  bool overflow_ = false;
};

}  // namespace

std::size_t render_bulletin(const UsageGrid& grid, const Identity& id, char* out,
                            std::size_t capacity) {
  Out o(out, capacity);
  o.text("\x1B[7C\x1B[0;1m");
  o.repeat('\xDC', 65);
  o.line_end();
  o.format(
      "\x1B[6C\xDE\x1B[30;47m       \xF9: \x1B[0;30;47m%s %s \x1B[1m- \x1B[37m%s \x1B[30m:\xF9     "
      "  \x1B[40m\xDD",
      id.name, id.version, id.notice);
  o.line_end();
  o.text(
      "\x1B[6C\x1B[37m\xDE\x1B[47m               \x1B[30m\xF9: BBS usage for the last 4 days :\xF9 "
      "              \x1B[40m\xDD");
  o.line_end();
  o.text("\x1B[6C\x1B[37m\xDE\x1B[30;47m");
  o.repeat('\xC4', 65);
  o.text("\x1B[40m\xDD");
  o.line_end();
  o.text(
      "\x1B[6C\x1B[37m\xDE\x1B[47m    \x1B[30m00   05   10   15   20   25   30   35   40   45   50 "
      "  55    \x1B[40m\xDD");
  o.line_end();
  for (int h = 0; h < kHours; ++h) {
    o.text("\x1B[6C\x1B[37m\xDE\x1B[47m \x1B[30m");
    // Two digits for each hour, as in 07, keep the row 65 columns wide: 1 + 2 + 1 + 60 + 1.
    if (h < 10) o.text("0");
    o.format("%d \x1B[33m", h);
    char shades[kMinutes + 1];
    for (int m = 0; m < kMinutes; ++m) {
      int n = 0;
      // Any nonzero cell counts as one day, so n stays within 0 to kDays and indexes kShades
      // safely.
      for (int d = 0; d < kDays; ++d) n += grid.used[d][h][m] != 0;
      shades[m] = kShades[n];
    }
    shades[kMinutes] = '\0';
    o.text(shades);
    o.text(" \x1B[30;40m\xDD");
    o.line_end();
  }
  o.text("\x1B[7C");
  o.repeat('\xDF', 65);
  o.text("\x1B[0m");
  o.line_end();
  return o.result();
}
