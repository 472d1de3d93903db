// What a signal that ends or stops the run leaves behind: no temporary bulletin in the
// board's directory, and a terminal with its cursor shown.
//
// On Windows the signals are the console's events (Ctrl-C, Ctrl-Break, the console
// window closed, log-off, shut-down): the handler cleans up the same way, and the run
// ends with STATUS_CONTROL_C_EXIT, as Windows ends it on Ctrl-C. There the console gives
// itself back, cursor, colours and mode, whichever way it was driven, and the escapes
// given to set_cursor_escapes are not used.
#pragma once

#include <cstdint>

// Catches every signal whose default is to end the process and that can come from
// outside (SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGPIPE and the
// like): the handler cleans up as below, then the run dies of the same signal. The
// SIGPIPE that comes with a write of the run's own to a pipe whose reader has gone is
// let pass: that write fails with EPIPE instead, so that a console gone away costs only
// the console. SIGTSTP shows the cursor before the stop and writes the hide text once
// continued. A signal ignored by whoever started the run stays ignored. SIGXFSZ is
// ignored, so that a file-size limit shows as a write error (EFBIG) instead of killing
// the run halfway.
void install_signal_handlers();

// While |show| is set (a string that lives as long as it is set), a signal writes it to
// standard output before the run dies or stops, and |hide| once continued after a stop.
void set_cursor_escapes(const char* show, const char* hide);

// A temporary file that a signal which ends the run removes first is registered with the
// system's own call, which names it as that system names files: relative to an open
// folder on POSIX systems (posix/temporary_file.h), by its full path on Windows
// (windows/win32.h). This forgets it again.
void clear_temporary_file();
