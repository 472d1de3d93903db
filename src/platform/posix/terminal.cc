#include "platform/terminal.h"

#include <iconv.h>
#include <langinfo.h>
#include <locale.h>
#include <stdio.h>
#include <stdio_ext.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>

#include "platform/signals.h"

namespace {

// What a run sends before it dies or stops: no colour, and the cursor back; and what it
// sends once continued.
constexpr char kRestore[] = "\x1B[39m\x1B[?25h";
constexpr char kHideCursor[] = "\x1B[?25l";

// The text-mode colour numbers count blue, green, red; ANSI counts red, green, blue.
int ansi_color(int color) {
  static constexpr int kOrder[8] = {0, 4, 2, 6, 1, 5, 3, 7};
  return (color < 8 ? 30 : 90) + kOrder[color & 7];
}

// Plain ASCII for the few code page 437 glyphs that console text uses.
char ascii_stand_in(unsigned char c) {
  switch (c) {
    case 0xFA:
      return '.';
    case 0xFE:
      return '#';
    default:
      return '?';
  }
}

// The converter from code page 437 to UTF-8; (iconv_t)-1 where there is none.
iconv_t cp437_to_utf8() {
  static iconv_t cd = iconv_open("UTF-8", "CP437");
  return cd;
}

// The UTF-8 form of one code page 437 byte; 0 when iconv cannot do it here.
std::size_t glyph_utf8(unsigned char c, char (&out)[8]) {
  iconv_t cd = cp437_to_utf8();
  if (cd == reinterpret_cast<iconv_t>(-1)) return 0;
  char* in = reinterpret_cast<char*>(&c);
  std::size_t in_left = 1;
  char* o = out;
  std::size_t out_left = sizeof out;
  if (iconv(cd, &in, &in_left, &o, &out_left) == static_cast<std::size_t>(-1)) return 0;
  return static_cast<std::size_t>(o - out);
}

// Writes code page 437 text as UTF-8. Returns false, having written nothing, when iconv
// cannot do it here. |error| gets the errno of the first write that failed: iconv's own
// E2BIG, which comes with every full output block, must not stand in for it.
bool put_utf8(const char* data, std::size_t size, int& error) {
  iconv_t cd = cp437_to_utf8();
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  char* in = const_cast<char*>(data);
  std::size_t in_left = size;
  while (in_left > 0) {
    char out[1024];
    char* o = out;
    std::size_t out_left = sizeof out;
    std::size_t r = iconv(cd, &in, &in_left, &o, &out_left);
    const std::size_t n = static_cast<std::size_t>(o - out);
    if (fwrite(out, 1, n, stdout) != n && error == 0) error = errno;
    if (r == static_cast<std::size_t>(-1) && errno != E2BIG) {
      // Every byte has a glyph in code page 437; should one not convert, it goes as is.
      if (fputc(*in++, stdout) == EOF && error == 0) error = errno;
      --in_left;
    }
  }
  return true;
}

}  // namespace

ConsoleSetup detect_console() {
  ConsoleSetup s{};
  s.tty = isatty(STDOUT_FILENO) == 1;
  const char* term = getenv("TERM");
  s.smart = s.tty && term != nullptr && *term != '\0' && strcmp(term, "dumb") != 0;
  const char* no_color = getenv("NO_COLOR");
  s.color = s.smart && (no_color == nullptr || *no_color == '\0');
  setlocale(LC_CTYPE, "");
  const char* codeset = nl_langinfo(CODESET);
  s.utf8 =
      codeset != nullptr && (strcasecmp(codeset, "UTF-8") == 0 || strcasecmp(codeset, "utf8") == 0);
  return s;
}

Console::Console(const ConsoleSetup& setup) : setup_(setup) {}

Console::~Console() {
  restore();
}

void Console::out(const char* data, std::size_t size) {
  if (gone_) return;
  disarm_redraw();
  if (recording_) {
    if (redraw_length_ + size < sizeof redraw_) {
      memcpy(redraw_ + redraw_length_, data, size);
      redraw_length_ += size;
    } else {
      redraw_full_ = true;
    }
  }
  if (fwrite(data, 1, size, stdout) != size || ferror(stdout)) give_up();
}

void Console::out_escape(const char* format, int number) {
  char escape[16];
  const int n = snprintf(escape, sizeof escape, format, number);
  if (n > 0 && static_cast<std::size_t>(n) < sizeof escape)
    out(escape, static_cast<std::size_t>(n));
}

void Console::give_up() {
  gone_ = true;
  disarm_redraw();
  set_cursor_escapes(nullptr, nullptr);
  cursor_hidden_ = false;
  // What is still buffered would only fail again at exit.
  __fpurge(stdout);
  clearerr(stdout);
}

void Console::disarm_redraw() {
  if (!armed_) return;
  set_cursor_escapes(kRestore, kHideCursor);
  armed_ = false;
}

void Console::hide_cursor() {
  if (!setup_.smart) return;
  out(kHideCursor, sizeof kHideCursor - 1);
  if (gone_) return;
  cursor_hidden_ = true;
  set_cursor_escapes(kRestore, kHideCursor);
}

void Console::restore() {
  disarm_redraw();
  if (!setup_.smart && row_length_ > 0) {
    emit_row();
    row_length_ = 0;
  }
  if (cursor_hidden_) {
    set_cursor_escapes(nullptr, nullptr);
    out("\x1B[?25h", 6);
    cursor_hidden_ = false;
  }
  flush();
}

void Console::begin_redrawn_line() {
  disarm_redraw();
  recording_ = setup_.smart && cursor_hidden_;
  redraw_full_ = false;
  memcpy(redraw_, kHideCursor, sizeof kHideCursor - 1);
  redraw_length_ = sizeof kHideCursor - 1;
}

void Console::end_redrawn_line() {
  flush();
  const bool record = recording_ && !redraw_full_ && !gone_;
  recording_ = false;
  if (!record) return;
  redraw_[redraw_length_] = '\0';
  set_cursor_escapes(kRestore, redraw_);
  armed_ = true;
}

void Console::put_glyph(unsigned char c) {
  if (c < 0x80) {
    out(static_cast<char>(c));
    return;
  }
  // Without a converter even a UTF-8 terminal gets the ASCII stand-in: a raw byte of
  // code page 437 is no UTF-8.
  char utf8[8];
  const std::size_t n = setup_.utf8 ? glyph_utf8(c, utf8) : 0;
  if (n > 0) {
    out(utf8, n);
  } else {
    out(ascii_stand_in(c));
  }
}

void Console::emit_row() {
  for (int i = 0; i < row_length_; ++i) put_glyph(row_[i]);
}

void Console::put_cell(unsigned char c) {
  if (column_ < kColumns) {
    while (row_length_ < column_) row_[row_length_++] = ' ';
    row_[column_] = c;
    if (column_ == row_length_) ++row_length_;
  }
  ++column_;
}

void Console::end_row(bool keep_column) {
  emit_row();
  out('\n');
  row_length_ = 0;
  if (!keep_column) column_ = 0;
}

void Console::write(int color, const char* cp437_text) {
  const auto* s = reinterpret_cast<const unsigned char*>(cp437_text);
  if (setup_.smart) {
    if (setup_.color) out_escape("\x1B[%dm", ansi_color(color));
    for (; *s != '\0'; ++s) {
      if (*s == '\n') {
        out("\x1B"
            "D",
            2);  // index: one row down, same column, scrolls at the bottom
      } else {
        put_glyph(*s);
      }
    }
    // Colours belong to the console text alone: standard output is shown in the
    // terminal's own colours.
    if (setup_.color) out("\x1B[39m", 5);
    return;
  }
  for (; *s != '\0'; ++s) {
    if (*s == '\n') {
      end_row(/*keep_column=*/true);
    } else {
      put_cell(*s);
    }
  }
}

void Console::move_to_column(int column) {
  if (setup_.smart) {
    out_escape("\x1B[%dG", column);
    return;
  }
  column_ = column - 1;
}

void Console::print(const char* text) {
  if (setup_.smart) {
    out(text, strlen(text));
    return;
  }
  for (const char* s = text; *s != '\0'; ++s) {
    if (*s == '\n') {
      end_row(/*keep_column=*/false);
    } else {
      put_cell(static_cast<unsigned char>(*s));
    }
  }
}

int Console::write_bulletin(const char* data, std::size_t size) {
  disarm_redraw();
  int error = 0;
  if (!(setup_.tty && setup_.utf8 && put_utf8(data, size, error)) &&
      fwrite(data, 1, size, stdout) != size) {
    error = errno;
  }
  if (fflush(stdout) != 0 && error == 0) error = errno;
  if (error == 0 && ferror(stdout)) error = EIO;
  return error;
}

void Console::flush() {
  if (!gone_ && fflush(stdout) != 0) give_up();
}
