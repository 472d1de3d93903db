// The watch over a run that started as root and becomes a user: once it is theirs, the
// user may stop it (SIGSTOP) or give it a file that takes centuries to read, and a root
// crontab would gain one more hung process every night. So at the moment the run
// becomes the user it forks: the child goes on, and becomes the user; the parent stays
// root, holds nothing of the user's, writes nothing to the console, and waits for the
// child, for so long.
//
// The parent ends as the child ends: with its exit status, or by the same signal. A
// signal that ends the run, sent to the parent (SIGTERM from root, SIGHUP, SIGINT from
// the terminal), is passed on to the child, whose handler removes its temporary file
// and gives the cursor back. The parent stops with the terminal's job control (Ctrl-Z)
// as a run does; a child that is stopped has not ended. At the deadline the child is
// sent SIGTERM and SIGCONT, then, after a grace, SIGKILL, and the parent ends with
// status 1 and one message on standard error that names the log.
//
// Called from the run's one thread, before any other thread is started.
#pragma once

// How long a run that started as root waits for the user's part: as long as its
// systemd unit gives it to start (packaging/brevonta@.service.in).
inline constexpr int kUsersPartMs = 10 * 60 * 1000;
// How long the user's part has to end once it is told to.
inline constexpr int kEndingGraceMs = 5000;

// Forks. In the child returns 0, and the run goes on there; in the parent never returns.
// The errno when no child could be made, and the run is still one process.
int watch_over_users_part(const char* log_name, int deadline_ms = kUsersPartMs,
                          int grace_ms = kEndingGraceMs);
