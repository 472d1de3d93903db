// The whole run of the program: the command line, the console report, the scan of the
// log and the bulletin, and the exit status.
#pragma once

#include "platform/files.h"

// Exit statuses, as a calling script sees them.
constexpr int kExitOk = 0;      // the bulletin was written (or --version alone was shown)
constexpr int kExitFailed = 1;  // a file could not be opened, read or written
constexpr int kExitUsage = 10;  // fewer than two arguments

// Runs the program for the command line |argv| and returns its exit status. The one
// argument "--version" shows "brevonta v3.11" and nothing else. |not_text|, where not 0,
// is the first argument that the system held as no valid text (on Windows, UTF-16 with
// a lone surrogate, which NTFS allows in a name), given in |argv| with U+FFFD in its
// place: where it is one of the two names, the run refuses it before it opens anything,
// as that name would reach another file.
int run(int argc, char** argv, int not_text = 0);

// Whether |name| names the console: "CON" in any mix of letter case.
bool is_console_name(const char* name);

// What the message of a run as root that leaves a file alone says after the file's
// name: why it is left alone. Null for an outcome that is no such refusal.
const char* refusal_text(WriteOutcome outcome);
