// The console on Windows: a real console is written in UTF-16, whatever its code page,
// with VT sequences where it takes them and the console API where it does not; anything
// else (a file, NUL, a pipe) gets bytes, as on other systems off a terminal.
#include "platform/terminal.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/signals.h"
#include "platform/windows/win32.h"

namespace {

constexpr char kRestore[] = "\x1B[39m\x1B[?25h";
constexpr char kHideCursor[] = "\x1B[?25l";

// The console as the run found it, given back at every end.
struct ConsoleState {
  HANDLE out = INVALID_HANDLE_VALUE;
  bool console = false;
  bool vt = false;  // it takes VT sequences
  DWORD mode = 0;
  WORD attributes = 0x07;
  CONSOLE_CURSOR_INFO cursor{25, TRUE};
};
ConsoleState g_console;

void restore_console() {
  if (!g_console.console) return;
  SetConsoleMode(g_console.out, g_console.mode);
  SetConsoleTextAttribute(g_console.out, g_console.attributes);
  SetConsoleCursorInfo(g_console.out, &g_console.cursor);
}

bool write_wide(HANDLE h, const wchar_t* text, std::size_t size, int& error) {
  while (size > 0) {
    DWORD wrote = 0;
    const DWORD want = size > 8192 ? 8192 : static_cast<DWORD>(size);
    if (!WriteConsoleW(h, text, want, &wrote, nullptr) || wrote == 0) {
      if (error == 0) error = errno_from(GetLastError());
      return false;
    }
    text += wrote;
    size -= wrote;
  }
  return true;
}

// Code page 437 bytes as UTF-16, one unit each; control bytes stay controls.
std::size_t from_cp437(const char* data, std::size_t size, wchar_t* out) {
  return static_cast<std::size_t>(
      MultiByteToWideChar(437, 0, data, static_cast<int>(size), out, static_cast<int>(size)));
}

// The text-mode colour numbers are the console's own attributes; ANSI counts red, green,
// blue where they count blue, green, red.
WORD from_ansi(int n) {
  static constexpr WORD kOrder[8] = {0, 4, 2, 6, 1, 5, 3, 7};
  return kOrder[n & 7];
}

// The few sequences that the console text and the bulletin use, carried out with the
// console API on a console that takes no VT sequences.
class Interpreter {
 public:
  bool put(const char* data, std::size_t size, int& error) {
    bool ok = true;
    std::size_t run = 0;  // plain text waiting to be written
    for (std::size_t i = 0; i < size; ++i) {
      const char c = data[i];
      if (state_ == kText && c != '\x1B') {
        ++run;
        continue;
      }
      if (run > 0) ok = text(data + i - run, run, error) && ok;
      run = 0;
      step(c);
    }
    if (run > 0) ok = text(data + size - run, run, error) && ok;
    return ok;
  }

 private:
  enum State { kText, kEscape, kParameters };

  bool text(const char* data, std::size_t size, int& error) {
    bool ok = true;
    while (size > 0) {
      wchar_t wide[1024];
      const std::size_t n = size > 1024 ? 1024 : size;
      ok = write_wide(g_console.out, wide, from_cp437(data, n, wide), error) && ok;
      data += n;
      size -= n;
    }
    return ok;
  }

  void step(char c) {
    if (state_ == kText) {  // ESC
      state_ = kEscape;
      return;
    }
    if (state_ == kEscape) {
      state_ = kText;
      if (c == '[') {
        state_ = kParameters;
        count_ = 0;
        value_ = -1;
        private_ = false;
      } else if (c == 'D') {
        index();
      }
      return;
    }
    if (c == '?') {
      private_ = true;
    } else if (c >= '0' && c <= '9') {
      value_ = (value_ < 0 ? 0 : value_ * 10 % 100000) + (c - '0');
    } else if (c == ';') {
      push();
    } else {
      push();
      state_ = kText;
      final(c);
    }
  }

  void push() {
    if (count_ < kMaxParameters) parameters_[count_++] = value_;
    value_ = -1;
  }

  int parameter(int i, int otherwise) const {
    return i < count_ && parameters_[i] >= 0 ? parameters_[i] : otherwise;
  }

  void final(char c) {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(g_console.out, &info)) return;
    COORD at = info.dwCursorPosition;
    const SHORT last = static_cast<SHORT>(info.dwSize.X - 1);
    switch (c) {
      case 'm':
        for (int i = 0; i < (count_ == 0 ? 1 : count_); ++i)
          color(parameter(i, 0), info.wAttributes);
        SetConsoleTextAttribute(g_console.out, attributes_of(info.wAttributes));
        break;
      case 'C':
        at.X = static_cast<SHORT>(at.X + parameter(0, 1) > last ? last : at.X + parameter(0, 1));
        SetConsoleCursorPosition(g_console.out, at);
        break;
      case 'G':
        at.X = static_cast<SHORT>(parameter(0, 1) - 1 > last ? last : parameter(0, 1) - 1);
        SetConsoleCursorPosition(g_console.out, at);
        break;
      case 'h':
      case 'l':
        if (private_ && parameter(0, 0) == 25) {
          CONSOLE_CURSOR_INFO cursor = g_console.cursor;
          cursor.bVisible = c == 'h';
          SetConsoleCursorInfo(g_console.out, &cursor);
        }
        break;
      default:
        break;  // nothing else is ever sent
    }
  }

  // One row down in the same column; the screen scrolls on the bottom row.
  void index() {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(g_console.out, &info)) return;
    DWORD wrote = 0;
    WriteConsoleW(g_console.out, L"\n", 1, &wrote, nullptr);
    CONSOLE_SCREEN_BUFFER_INFO below;
    if (!GetConsoleScreenBufferInfo(g_console.out, &below)) return;
    below.dwCursorPosition.X = info.dwCursorPosition.X;
    SetConsoleCursorPosition(g_console.out, below.dwCursorPosition);
  }

  void color(int n, WORD now) {
    if (!known_) {
      foreground_ = now & 0x07;
      background_ = now & 0x70;
      bright_ = (now & FOREGROUND_INTENSITY) != 0;
      known_ = true;
    }
    if (n == 0) {
      foreground_ = g_console.attributes & 0x07;
      background_ = g_console.attributes & 0x70;
      bright_ = (g_console.attributes & FOREGROUND_INTENSITY) != 0;
      bold_ = false;
    } else if (n == 1) {
      bold_ = true;
    } else if (n >= 30 && n <= 37) {
      foreground_ = from_ansi(n - 30);
      bright_ = false;
    } else if (n >= 90 && n <= 97) {
      foreground_ = from_ansi(n - 90);
      bright_ = true;
    } else if (n == 39) {
      foreground_ = g_console.attributes & 0x07;
      bright_ = (g_console.attributes & FOREGROUND_INTENSITY) != 0;
    } else if (n >= 40 && n <= 47) {
      background_ = static_cast<WORD>(from_ansi(n - 40) << 4);
    } else if (n == 49) {
      background_ = g_console.attributes & 0x70;
    }
  }

  WORD attributes_of(WORD now) const {
    return static_cast<WORD>((now & 0xFF00) | (g_console.attributes & BACKGROUND_INTENSITY) |
                             background_ | foreground_ |
                             (bright_ || bold_ ? FOREGROUND_INTENSITY : 0));
  }

  static constexpr int kMaxParameters = 16;
  State state_ = kText;
  int parameters_[kMaxParameters] = {};
  int count_ = 0;
  int value_ = -1;
  bool private_ = false;
  bool known_ = false;
  WORD foreground_ = 7, background_ = 0;
  bool bright_ = false, bold_ = false;
};

Interpreter g_interpreter;

// Bytes for standard output: on a console, code page 437 shown in UTF-16, its sequences
// carried out; anywhere else the bytes as they are.
bool put(const char* data, std::size_t size, int& error) {
  if (!g_console.console) {
    if (std::fwrite(data, 1, size, stdout) == size) return true;
    if (error == 0) error = errno;
    return false;
  }
  if (!g_console.vt) return g_interpreter.put(data, size, error);
  bool ok = true;
  while (size > 0) {
    wchar_t wide[1024];
    const std::size_t n = size > 1024 ? 1024 : size;
    ok = write_wide(g_console.out, wide, from_cp437(data, n, wide), error) && ok;
    data += n;
    size -= n;
  }
  return ok;
}

bool put_text(const char* text) {
  int ignored = 0;
  return put(text, std::strlen(text), ignored);
}

// Code page 437 glyphs: on a console as above, elsewhere in UTF-8.
bool put_glyphs(const char* data, std::size_t size, int& error) {
  if (g_console.console) return put(data, size, error);
  bool ok = true;
  while (size > 0) {
    wchar_t wide[512];
    char utf8[512 * 3];
    const std::size_t n = size > 512 ? 512 : size;
    const int units = static_cast<int>(from_cp437(data, n, wide));
    const int bytes =
        WideCharToMultiByte(CP_UTF8, 0, wide, units, utf8, sizeof utf8, nullptr, nullptr);
    if (bytes <= 0 || std::fwrite(utf8, 1, static_cast<std::size_t>(bytes), stdout) !=
                          static_cast<std::size_t>(bytes)) {
      if (error == 0) error = bytes <= 0 ? EILSEQ : errno;
      ok = false;
    }
    data += n;
    size -= n;
  }
  return ok;
}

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

ConsoleSetup detect_console() {
  _setmode(_fileno(stdout), _O_BINARY);
  ConsoleSetup s{};
  g_console.out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  s.tty = g_console.out != nullptr && g_console.out != INVALID_HANDLE_VALUE &&
          GetConsoleMode(g_console.out, &mode);
  if (s.tty && !g_console.console) {
    g_console.console = true;
    g_console.mode = mode;
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (GetConsoleScreenBufferInfo(g_console.out, &info)) g_console.attributes = info.wAttributes;
    GetConsoleCursorInfo(g_console.out, &g_console.cursor);
    g_console.vt = SetConsoleMode(g_console.out, mode | ENABLE_PROCESSED_OUTPUT |
                                                     ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
    std::atexit(restore_console);
    set_console_restore(restore_console);
  }
  const char* term = std::getenv("TERM");
  s.smart = s.tty && (term == nullptr || std::strcmp(term, "dumb") != 0);
  const char* no_color = std::getenv("NO_COLOR");
  s.color = s.smart && (no_color == nullptr || *no_color == '\0');
  // The console is written in UTF-16; off it, its output code page stands in for the
  // locale (none when the run has no console at all, as from the Task Scheduler).
  s.utf8 = s.tty || GetConsoleOutputCP() == CP_UTF8;
  return s;
}

Console::Console(const ConsoleSetup& setup) : setup_(setup) {}

Console::~Console() {
  restore();
}

void Console::hide_cursor() {
  if (!setup_.smart) return;
  put_text(kHideCursor);
  cursor_hidden_ = true;
}

void Console::restore() {
  if (!setup_.smart && row_length_ > 0) {
    emit_row();
    row_length_ = 0;
  }
  if (cursor_hidden_) {
    put_text("\x1B[?25h");
    cursor_hidden_ = false;
  }
  std::fflush(stdout);
}

void Console::put_glyph(unsigned char c) {
  const char byte = static_cast<char>(c);
  int ignored = 0;
  if (c < 0x80) {
    put(&byte, 1, ignored);
  } else if (!setup_.utf8 || !put_glyphs(&byte, 1, ignored)) {
    const char stand_in = ascii_stand_in(c);
    put(&stand_in, 1, ignored);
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
  put_text("\n");
  row_length_ = 0;
  if (!keep_column) column_ = 0;
}

void Console::write(int color, const char* cp437_text) {
  const auto* s = reinterpret_cast<const unsigned char*>(cp437_text);
  if (setup_.smart) {
    char escape[16];
    if (setup_.color) {
      static constexpr int kOrder[8] = {0, 4, 2, 6, 1, 5, 3, 7};
      std::snprintf(escape, sizeof escape, "\x1B[%dm", (color < 8 ? 30 : 90) + kOrder[color & 7]);
      put_text(escape);
    }
    for (; *s != '\0'; ++s) {
      if (*s == '\n') {
        put_text(
            "\x1B"
            "D");
      } else {
        put_glyph(*s);
      }
    }
    if (setup_.color) put_text("\x1B[39m");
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
    char escape[16];
    std::snprintf(escape, sizeof escape, "\x1B[%dG", column);
    put_text(escape);
    return;
  }
  column_ = column - 1;
}

void Console::print(const char* text) {
  if (setup_.smart) {
    put_text(text);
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
  int error = 0;
  if (setup_.tty && setup_.utf8) {
    put_glyphs(data, size, error);
  } else {
    put(data, size, error);
  }
  if (std::fflush(stdout) != 0 && error == 0) error = errno;
  if (error == 0 && std::ferror(stdout)) error = EIO;
  return error;
}

void Console::flush() {
  std::fflush(stdout);
}
