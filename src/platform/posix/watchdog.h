// The watch over a run that started as root. Whatever it is given (a log a user keeps
// growing, a FIFO a user feeds, a reader that stops), a root crontab must not gain one
// more hung process every night. So such a run forks before it walks or opens anything:
// the child reads and writes, and later may become the run's user; the parent stays
// root, holds nothing of the run's, writes nothing to the console, and watches it.
//
// The parent never waits without a bound. It ends as the child ends: with its exit
// status, or by the same signal. At the deadline the child is sent SIGTERM and
// SIGCONT, after a grace SIGKILL, and the parent ends with status 1 and one message on
// standard error that names the log. A child that has still not ended a few seconds
// after SIGKILL is stuck in the kernel (a file system that never answers): the parent
// says that it gave up on it, with status 1, and leaves it to init.
//
// The parent takes a signal that ends a run (SIGTERM from root or systemd, SIGHUP,
// SIGINT from the terminal) at any moment: it is passed on to the child, whose handler
// removes its temporary file and gives the cursor back, and within a second the child
// has ended or is killed, and the parent ends by that signal. The parent stops with the
// terminal's job control (Ctrl-Z) as a run does; a child that is stopped has not ended.
//
// Called from the run's one thread, before any other thread is started.
#pragma once

// How long the child has to end once it is told to at the deadline.
inline constexpr int kEndingGraceMs = 5000;
// How long the child has to end once a signal that ends the run came, and how long a
// child that was killed is then waited for.
inline constexpr int kSignalledGraceMs = 400;
// How long a child that was killed at the deadline is waited for before the parent
// gives up on it.
inline constexpr int kKilledGraceMs = 3000;

// Forks. In the child returns 0, and the run goes on there; in the parent never returns.
// The errno when no child could be made, and the run is still one process.
int watch_over_run(const char* log_name, int deadline_ms, int grace_ms = kEndingGraceMs);
