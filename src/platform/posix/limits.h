// The time limits of a run that started as root: how long the whole run may take
// (posix/watchdog.h), and how long its bulletin may take no bytes (a FIFO, pipe or
// device a user reads). They are the program's constants; only a test build of the
// program (BREVONTA_SHORT_LIMITS, never the one that is shipped) takes shorter ones
// from its environment, so that the suite need not wait for them.
//
// Any thread.
#pragma once

// As long as the systemd unit gives the run to start (packaging/brevonta@.service.in).
inline constexpr int kRunDeadlineMs = 10 * 60 * 1000;
inline constexpr int kBulletinStallMs = 30 * 1000;

int run_deadline_ms();
int bulletin_stall_ms();
