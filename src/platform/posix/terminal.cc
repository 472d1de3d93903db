// The console on POSIX systems: standard output through stdio, glyphs from the built-in
// code page 437 table.
#include "platform/terminal.h"

#include <stdio.h>
#include <stdio_ext.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>

#include "platform/console_output.h"
#include "platform/cp437.h"
#include "platform/posix/codeset.h"

namespace {

// Standard output's buffer, given before its first write so that stdio need not ask the
// system for a block size and allocate one itself.
char g_stdout_buffer[BUFSIZ];

}  // namespace

std::size_t console_output::glyph(unsigned char c, char (&out)[8]) {
  char utf8[3];
  const std::size_t n = cp437::to_utf8(c, utf8);
  memcpy(out, utf8, n);
  return n;
}

// |error| gets the errno of the first write that failed.
void console_output::put_glyphs(const char* data, std::size_t size, int& error) {
  const auto* in = reinterpret_cast<const unsigned char*>(data);
  while (size > 0) {
    char out[1024];
    std::size_t n = 0;
    for (; size > 0 && n + 3 <= sizeof out; ++in, --size) {
      char utf8[3];
      const std::size_t length = cp437::to_utf8(*in, utf8);
      memcpy(out + n, utf8, length);
      n += length;
    }
    if (fwrite(out, 1, n, stdout) != n && error == 0) error = errno;
  }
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
  // As stdio would buffer it: by line on a terminal, in blocks anywhere else. Only before
  // the first write.
  static bool buffered = false;
  if (!buffered) {
    buffered = true;
    setvbuf(stdout, g_stdout_buffer, s.tty ? _IOLBF : _IOFBF, sizeof g_stdout_buffer);
  }
  const char* term = getenv("TERM");
  s.smart = s.tty && term != nullptr && *term != '\0' && strcmp(term, "dumb") != 0;
  const char* no_color = getenv("NO_COLOR");
  s.color = s.smart && (no_color == nullptr || *no_color == '\0');
  s.utf8 = utf8_codeset(getenv("LC_ALL"), getenv("LC_CTYPE"), getenv("LANG"));
  return s;
}

void write_error_text(const char* text) {
  fputs(text, stderr);
}
