// What the system tells about the console: whether standard output is a terminal that
// takes escape sequences, whether colours are wanted, the locale's character set; and
// messages on standard error. The console's logic, what is sent and when, is the run's
// (app/console.h); the bytes reach the terminal through console_output.h.
//
// Standard output is a "smart" terminal when it is a tty and TERM is set and not
// "dumb". On Windows the terminal is a console (GetConsoleMode; NUL and pipes are none);
// off a console the console's output code page stands in for the locale.
#pragma once

#include <cstddef>

struct ConsoleSetup {
  bool tty;    // standard output is a terminal
  bool smart;  // ... and escape sequences may be sent to it
  bool color;  // ... and colours are wanted
  bool utf8;   // the locale's character set is UTF-8
};

// Looks at standard output, TERM, NO_COLOR and the locale.
ConsoleSetup detect_console();

// A piece of a message on standard error: UTF-8 text, which a Windows console is shown
// in its own characters; bytes as they are anywhere else.
void write_error_text(const char* text);
