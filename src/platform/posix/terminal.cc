// The console on POSIX systems: standard output through stdio, glyphs through iconv.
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

#include "platform/console_output.h"

namespace {

// The converter from code page 437 to UTF-8; (iconv_t)-1 where there is none.
iconv_t cp437_to_utf8() {
  static iconv_t cd = iconv_open("UTF-8", "CP437");
  return cd;
}

}  // namespace

// The UTF-8 form of one code page 437 byte; 0 when iconv cannot do it here.
std::size_t console_output::glyph(unsigned char c, char (&out)[8]) {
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
bool console_output::put_glyphs(const char* data, std::size_t size, int& error) {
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

bool console_output::put(const char* data, std::size_t size) {
  return fwrite(data, 1, size, stdout) == size;
}

bool console_output::failed() {
  return ferror(stdout) != 0;
}

bool console_output::flush() {
  return fflush(stdout) == 0;
}

void console_output::discard() {
  __fpurge(stdout);
  clearerr(stdout);
}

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

void write_error_text(const char* text) {
  fputs(text, stderr);
}
