// What the system keeps of a failed run besides its message on standard error.
//
// On Windows the Task Scheduler throws standard error away, and "Last Result 1" is all a
// sysop would see. So a run whose standard error nobody sees (a scheduled task's hidden
// console, a service, a redirected run: windows/console_sight.h) also writes its message
// as one Error entry to the Application log, source "brevonta". A run on a console shown
// to its sysop, who reads the message there, writes none. On POSIX systems nothing is added: cron mails standard error, and
// systemd keeps it in the journal.
//
// Called from the run's own thread, once, at the end of a failed run; it never fails the
// run, whatever becomes of the entry.
#pragma once

// |message|: UTF-8, the text shown on standard error (its last line feed is left out).
void record_failure(const char* message);
