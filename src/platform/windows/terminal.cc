// The console on Windows. A real console is written in UTF-16 (code page 437 turned into
// Unicode), whatever its own code page: with VT processing on, the escape sequences go to
// it as they are; where that cannot be turned on, the few that are ever sent are carried
// out through the console API. Anything else (a file, NUL, a pipe) gets bytes, written
// straight to the handle, so that nothing is translated and nothing waits in a buffer.
#include "platform/terminal.h"

#include <windows.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/console_output.h"
#include "platform/cp437.h"
#include "platform/windows/win32.h"

namespace {

// Standard output, and the console as the run found it.
struct Output {
  HANDLE handle = INVALID_HANDLE_VALUE;
  bool known = false;
  bool console = false;
  bool vt = false;  // the console carries out VT sequences itself
  bool failed = false;
  DWORD mode = 0;
  WORD attributes = FOREGROUND_RED | FOREGROUND_GREEN | FOREGROUND_BLUE;
  CONSOLE_CURSOR_INFO cursor{25, TRUE};
};
Output g_out;

// At exit: the console's mode; and where the console API drew, its colours and cursor.
// What VT sequences set, VT sequences have given back (a terminal behind the console
// would take the old attributes for colours of their own, not for its default ones).
void restore_console() {
  if (!g_out.console) return;
  if (!g_out.vt) {
    SetConsoleTextAttribute(g_out.handle, g_out.attributes);
    SetConsoleCursorInfo(g_out.handle, &g_out.cursor);
  }
  SetConsoleMode(g_out.handle, g_out.mode);
}

// Ctrl-C and the like, on the handler's thread, at any point of the run.
void restore_interrupted_console() {
  if (!g_out.console) return;
  DWORD wrote = 0;
  if (g_out.vt) WriteConsoleW(g_out.handle, L"\x1B[39m\x1B[?25h", 11, &wrote, nullptr);
  restore_console();
}

bool write_wide(HANDLE h, const wchar_t* text, std::size_t size) {
  while (size > 0) {
    DWORD wrote = 0;
    const DWORD want = size > 4096 ? 4096 : static_cast<DWORD>(size);
    if (!WriteConsoleW(h, text, want, &wrote, nullptr) || wrote == 0) {
      errno = error_from(GetLastError());
      return false;
    }
    text += wrote;
    size -= wrote;
  }
  return true;
}

// Code page 437 text on the console: one UTF-16 unit a byte, control bytes kept. The
// program's own table, not the system's code page 437, so that the glyphs are those of
// every other system the program runs on.
bool write_cp437(const char* data, std::size_t size) {
  while (size > 0) {
    wchar_t wide[1024];
    const std::size_t n = size > 1024 ? 1024 : size;
    for (std::size_t i = 0; i < n; ++i)
      wide[i] = static_cast<wchar_t>(cp437::to_unicode(static_cast<unsigned char>(data[i])));
    if (!write_wide(g_out.handle, wide, n)) return false;
    data += n;
    size -= n;
  }
  return true;
}

// Index: one row down in the same column, the screen scrolled on the bottom row. Not
// every console takes ESC D for it.
bool index() {
  CONSOLE_SCREEN_BUFFER_INFO before, after;
  if (!GetConsoleScreenBufferInfo(g_out.handle, &before) || !write_wide(g_out.handle, L"\n", 1) ||
      !GetConsoleScreenBufferInfo(g_out.handle, &after)) {
    return false;
  }
  after.dwCursorPosition.X = before.dwCursorPosition.X;
  return SetConsoleCursorPosition(g_out.handle, after.dwCursorPosition) != 0;
}

// The text-mode colour numbers are the console's own attributes; ANSI counts red, green,
// blue where they count blue, green, red.
WORD from_ansi(int n) {
  static constexpr WORD kOrder[8] = {0, 4, 2, 6, 1, 5, 3, 7};
  return kOrder[n & 7];
}

// The sequences that the console text and the bulletin use (SGR, CUF, CHA, DECTCEM and
// IND), carried out through the console API for a console that takes none.
class LegacyConsole {
 public:
  bool put(const char* data, std::size_t size) {
    bool ok = true;
    std::size_t run = 0;  // plain text waiting to be written
    for (std::size_t i = 0; i < size; ++i) {
      if (state_ == kText && data[i] != '\x1B') {
        ++run;
        continue;
      }
      if (run > 0) ok = write_cp437(data + i - run, run) && ok;
      run = 0;
      step(data[i]);
    }
    if (run > 0) ok = write_cp437(data + size - run, run) && ok;
    return ok;
  }

 private:
  enum State { kText, kEscape, kParameters };
  static constexpr int kMaxParameters = 8;

  void step(char c) {
    switch (state_) {
      case kText:  // the escape byte
        state_ = kEscape;
        break;
      case kEscape:
        state_ = c == '[' ? kParameters : kText;
        count_ = 0;
        value_ = -1;
        private_ = false;
        if (c == 'D') index();
        break;
      case kParameters:
        if (c == '?') {
          private_ = true;
        } else if (c >= '0' && c <= '9') {
          value_ = (value_ < 0 ? 0 : value_ % 10000 * 10) + (c - '0');
        } else if (c == ';') {
          push();
        } else {
          push();
          state_ = kText;
          carry_out(c);
        }
        break;
    }
  }

  void push() {
    if (count_ < kMaxParameters) parameters_[count_++] = value_;
    value_ = -1;
  }

  int parameter(int i, int otherwise) const {
    return i < count_ && parameters_[i] >= 0 ? parameters_[i] : otherwise;
  }

  void carry_out(char command) {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(g_out.handle, &info)) return;
    COORD at = info.dwCursorPosition;
    const int last = info.dwSize.X - 1;
    auto column = [&](int x) {
      at.X = static_cast<SHORT>(x < 0 ? 0 : x > last ? last : x);
      SetConsoleCursorPosition(g_out.handle, at);
    };
    switch (command) {
      case 'm':
        for (int i = 0; i < count_; ++i) color(parameter(i, 0));
        SetConsoleTextAttribute(g_out.handle, attributes());
        break;
      case 'C':
        column(at.X + parameter(0, 1));
        break;
      case 'G':
        column(parameter(0, 1) - 1);
        break;
      case 'h':
      case 'l':
        if (private_ && parameter(0, 0) == 25) {
          CONSOLE_CURSOR_INFO cursor = g_out.cursor;
          cursor.bVisible = command == 'h';
          SetConsoleCursorInfo(g_out.handle, &cursor);
        }
        break;
      default:
        break;
    }
  }

  void color(int n) {
    if (n == 0) {
      foreground_ = -1;
      background_ = -1;
      bold_ = false;
    } else if (n == 1) {
      bold_ = true;
    } else if (n >= 30 && n <= 37) {
      foreground_ = from_ansi(n - 30);
    } else if (n >= 90 && n <= 97) {
      foreground_ = from_ansi(n - 90) | FOREGROUND_INTENSITY;
    } else if (n == 39) {
      foreground_ = -1;
    } else if (n >= 40 && n <= 47) {
      background_ = from_ansi(n - 40) << 4;
    } else if (n == 49) {
      background_ = -1;
    }
  }

  // The console's own colours wherever none is set; bold is the bright foreground.
  WORD attributes() const {
    const int foreground = foreground_ >= 0 ? foreground_ : g_out.attributes & 0x0F;
    const int background = background_ >= 0 ? background_ : g_out.attributes & 0xF0;
    return static_cast<WORD>((g_out.attributes & 0xFF00) | background | foreground |
                             (bold_ ? FOREGROUND_INTENSITY : 0));
  }

  State state_ = kText;
  int parameters_[kMaxParameters] = {};
  int count_ = 0;
  int value_ = -1;
  bool private_ = false;
  int foreground_ = -1;  // -1: the console's own
  int background_ = -1;
  bool bold_ = false;
};

LegacyConsole g_legacy;

bool put_on_console(const char* data, std::size_t size) {
  if (!g_out.vt) return g_legacy.put(data, size);
  bool ok = true;
  std::size_t from = 0;
  for (std::size_t i = 0; i + 1 < size; ++i) {
    if (data[i] == '\x1B' && data[i + 1] == 'D') {
      ok = write_cp437(data + from, i - from) && ok;
      ok = index() && ok;
      from = i + 2;
      ++i;
    }
  }
  return write_cp437(data + from, size - from) && ok;
}

bool put_bytes(HANDLE h, const char* data, std::size_t size) {
  while (size > 0) {
    const DWORD want = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
    DWORD wrote = 0;
    if (!WriteFile(h, data, want, &wrote, nullptr) || wrote == 0) {
      errno = wrote == 0 && GetLastError() == NO_ERROR ? EIO : error_from(GetLastError());
      return false;
    }
    data += wrote;
    size -= wrote;
  }
  return true;
}

// Code page 437 as UTF-8, for a redirected run whose console's code page is UTF-8: at
// most three bytes a byte.
std::size_t utf8_of(const char* data, std::size_t size, char* out) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < size; ++i) {
    char utf8[3];
    const std::size_t length = cp437::to_utf8(static_cast<unsigned char>(data[i]), utf8);
    std::memcpy(out + n, utf8, length);
    n += length;
  }
  return n;
}

}  // namespace

bool console_output::put(const char* data, std::size_t size) {
  const bool ok = g_out.console ? put_on_console(data, size) : put_bytes(g_out.handle, data, size);
  if (!ok) g_out.failed = true;
  return ok;
}

bool console_output::failed() {
  return g_out.failed;
}

bool console_output::flush() {
  return true;  // nothing waits in a buffer
}

void console_output::discard() {
  g_out.failed = false;
}

std::size_t console_output::glyph(unsigned char c, char (&out)[8]) {
  if (g_out.console) {
    out[0] = static_cast<char>(c);
    return 1;
  }
  const char byte = static_cast<char>(c);
  return utf8_of(&byte, 1, out);
}

void console_output::put_glyphs(const char* data, std::size_t size, int& error) {
  if (g_out.console) {
    if (!put(data, size) && error == 0) error = errno;
    return;
  }
  while (size > 0) {
    char utf8[512 * 3];
    const std::size_t n = size > 512 ? 512 : size;
    const std::size_t bytes = utf8_of(data, n, utf8);
    if (!put(utf8, bytes) && error == 0) error = errno;
    data += n;
    size -= n;
  }
}

ConsoleSetup detect_console() {
  if (!g_out.known) {
    g_out.known = true;
    g_out.handle = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    g_out.console = g_out.handle != nullptr && g_out.handle != INVALID_HANDLE_VALUE &&
                    GetConsoleMode(g_out.handle, &mode);
    if (g_out.console) {
      g_out.mode = mode;
      CONSOLE_SCREEN_BUFFER_INFO info;
      if (GetConsoleScreenBufferInfo(g_out.handle, &info)) g_out.attributes = info.wAttributes;
      GetConsoleCursorInfo(g_out.handle, &g_out.cursor);
      g_out.vt = SetConsoleMode(g_out.handle, mode | ENABLE_PROCESSED_OUTPUT |
                                                  ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
      std::atexit(restore_console);
      set_console_restore(restore_interrupted_console);
    }
  }
  ConsoleSetup s{};
  s.tty = g_out.console;
  const char* term = std::getenv("TERM");
  s.smart = s.tty && (term == nullptr || std::strcmp(term, "dumb") != 0);
  const char* no_color = std::getenv("NO_COLOR");
  s.color = s.smart && (no_color == nullptr || *no_color == '\0');
  // A console shows Unicode. Off it, the console's output code page stands in for the
  // locale; a run with no console at all (the Task Scheduler's) has none, and gets ASCII.
  s.utf8 = s.tty || GetConsoleOutputCP() == CP_UTF8;
  return s;
}

void write_error_text(const char* text) {
  const HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  if (h == nullptr || h == INVALID_HANDLE_VALUE || !GetConsoleMode(h, &mode)) {
    put_bytes(h, text, std::strlen(text));
    return;
  }
  // A character cut between two pieces waits for the rest of it.
  static char pending[4];
  static std::size_t pending_size = 0;
  std::size_t size = std::strlen(text);
  do {
    char utf8[1024 + sizeof pending];
    std::memcpy(utf8, pending, pending_size);
    const std::size_t take = size > 1024 ? 1024 : size;
    std::memcpy(utf8 + pending_size, text, take);
    std::size_t n = pending_size + take;
    text += take;
    size -= take;
    // Back over the last character if it is not whole yet.
    std::size_t start = n;
    while (start > 0 && n - start < 3 && (utf8[start - 1] & 0xC0) == 0x80) --start;
    std::size_t whole = n;
    if (start > 0) {
      const auto lead = static_cast<unsigned char>(utf8[start - 1]);
      const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
      if (length > n - (start - 1)) whole = start - 1;
    }
    pending_size = n - whole;
    std::memcpy(pending, utf8 + whole, pending_size);
    wchar_t wide[1024 + sizeof pending];
    const int units = MultiByteToWideChar(CP_UTF8, 0, utf8, static_cast<int>(whole), wide,
                                          static_cast<int>(sizeof wide / sizeof wide[0]));
    if (units > 0) write_wide(h, wide, static_cast<std::size_t>(units));
  } while (size > 0);
}
