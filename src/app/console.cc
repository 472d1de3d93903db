// The console's logic, the same on every system: what is sent and when. How the bytes
// and glyphs reach the terminal is the system's (console_output.h).
#include "app/console.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/console_output.h"
#include "platform/signals.h"
#include "platform/terminal.h"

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

}  // namespace

Console::Console(const ConsoleSetup& setup) : setup_(setup) {}

Console::~Console() {
  restore();
}

void Console::out(const char* data, std::size_t size) {
  if (gone_) return;
  disarm_redraw();
  if (recording_) {
    if (redraw_length_ + size < sizeof redraw_) {
      std::memcpy(redraw_ + redraw_length_, data, size);
      redraw_length_ += size;
    } else {
      redraw_full_ = true;
    }
  }
  if (!console_output::put(data, size) || console_output::failed()) give_up();
}

void Console::out_escape(const char* format, int number) {
  char escape[16];
  const int n = std::snprintf(escape, sizeof escape, format, number);
  if (n > 0 && static_cast<std::size_t>(n) < sizeof escape)
    out(escape, static_cast<std::size_t>(n));
}

void Console::give_up() {
  gone_ = true;
  disarm_redraw();
  set_cursor_escapes(nullptr, nullptr);
  cursor_hidden_ = false;
  console_output::discard();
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
  std::memcpy(redraw_, kHideCursor, sizeof kHideCursor - 1);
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
  // Anywhere but a UTF-8 locale the ASCII stand-in: a raw byte of code page 437 is
  // rarely the same glyph in the locale's own character set.
  if (setup_.utf8) {
    char glyph[8];
    out(glyph, console_output::glyph(c, glyph));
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
    out(text, std::strlen(text));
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
  if (setup_.tty && setup_.utf8) {
    console_output::put_glyphs(data, size, error);
  } else if (!console_output::put(data, size)) {
    error = errno;
  }
  if (!console_output::flush() && error == 0) error = errno;
  if (error == 0 && console_output::failed()) error = EIO;
  return error;
}

void Console::flush() {
  if (!gone_ && !console_output::flush()) give_up();
}
