// What the console (app/console.cc, the same on every system) needs from the system it runs
// on: standard output's bytes, and code page 437 turned into the terminal's glyphs.
// posix/terminal.cc and windows/terminal.cc each give these, with detect_console().
#pragma once

#include <cstddef>

namespace console_output {

// Writes |size| bytes to standard output, escape sequences included: false when not all
// of them went, with errno set. A Windows console is given them as code page 437 text.
bool put(const char* data, std::size_t size);
// Whether a write to standard output has failed since the last discard().
bool failed();
// Sends what is buffered; false, with errno set, when that fails.
bool flush();
// Drops what is buffered after a failed write, which would only fail again at exit.
void discard();

// The bytes that show the code page 437 glyph |c| on the terminal, through put(): its
// UTF-8 form, or on a Windows console the byte itself. Never none: every byte of the code
// page has its glyph (platform/cp437.h).
std::size_t glyph(unsigned char c, char (&out)[8]);
// Writes code page 437 text so that the terminal shows its glyphs. |error| gets the errno
// of the first write that failed.
void put_glyphs(const char* data, std::size_t size, int& error);

}  // namespace console_output
