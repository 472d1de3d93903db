#include "platform/terminal.h"

#include <iconv.h>
#include <langinfo.h>
#include <locale.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>

namespace {

// What an interrupted run sends before it dies: no colour, and the cursor back.
constexpr char kRestore[] = "\x1B[39m\x1B[?25h";
volatile sig_atomic_t g_restore_on_signal = 0;

extern "C" void on_fatal_signal(int sig) {
  signal(sig, SIG_DFL);
  if (g_restore_on_signal) {
    ssize_t ignored = write(STDOUT_FILENO, kRestore, sizeof kRestore - 1);
    (void)ignored;
  }
  raise(sig);  // delivered with the default action once this handler returns
}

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

// Writes code page 437 text as UTF-8. Returns false when iconv cannot do it here.
bool put_utf8(const char* data, std::size_t size) {
  static iconv_t cd = iconv_open("UTF-8", "CP437");
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  char* in = const_cast<char*>(data);
  std::size_t in_left = size;
  while (in_left > 0) {
    char out[1024];
    char* o = out;
    std::size_t out_left = sizeof out;
    std::size_t r = iconv(cd, &in, &in_left, &o, &out_left);
    fwrite(out, 1, static_cast<std::size_t>(o - out), stdout);
    if (r == static_cast<std::size_t>(-1) && errno != E2BIG) {
      // Every byte has a glyph in code page 437; should one not convert, it goes as is.
      fputc(*in++, stdout);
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

Console::Console(const ConsoleSetup& setup) : setup_(setup) {
  if (setup_.smart) {
    g_restore_on_signal = 1;
    struct sigaction sa {};
    sa.sa_handler = on_fatal_signal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
      struct sigaction old {};
      // A signal ignored by whoever started us stays ignored.
      if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN)
        sigaction(sig, &sa, nullptr);
    }
  }
}

Console::~Console() {
  restore();
}

void Console::hide_cursor() {
  if (!setup_.smart) return;
  fputs("\x1B[?25l", stdout);
  cursor_hidden_ = true;
}

void Console::restore() {
  if (!setup_.smart && row_length_ > 0) {
    emit_row();
    row_length_ = 0;
  }
  if (cursor_hidden_) {
    fputs("\x1B[?25h", stdout);
    cursor_hidden_ = false;
  }
  fflush(stdout);
}

void Console::put_glyph(unsigned char c) {
  if (c < 0x80) {
    fputc(c, stdout);
  } else if (!setup_.utf8 || !put_utf8(reinterpret_cast<const char*>(&c), 1)) {
    fputc(setup_.utf8 ? c : ascii_stand_in(c), stdout);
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
  fputc('\n', stdout);
  row_length_ = 0;
  if (!keep_column) column_ = 0;
}

void Console::write(int color, const char* cp437_text) {
  const auto* s = reinterpret_cast<const unsigned char*>(cp437_text);
  if (setup_.smart) {
    if (setup_.color) fprintf(stdout, "\x1B[%dm", ansi_color(color));
    for (; *s != '\0'; ++s) {
      if (*s == '\n') {
        fputs(
            "\x1B"
            "D",
            stdout);  // index: one row down, same column, scrolls at the bottom
      } else {
        put_glyph(*s);
      }
    }
    // Colours belong to the console text alone: standard output is shown in the
    // terminal's own colours.
    if (setup_.color) fputs("\x1B[39m", stdout);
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
    fprintf(stdout, "\x1B[%dG", column);
    return;
  }
  column_ = column - 1;
}

void Console::print(const char* text) {
  if (setup_.smart) {
    fputs(text, stdout);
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

bool Console::write_bulletin(const char* data, std::size_t size) {
  if (!(setup_.tty && setup_.utf8 && put_utf8(data, size))) fwrite(data, 1, size, stdout);
  return flush();
}

bool Console::flush() {
  return fflush(stdout) == 0 && !ferror(stdout);
}
