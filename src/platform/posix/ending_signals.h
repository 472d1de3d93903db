// The signals that end a run, which the run catches to clean up first
// (platform/signals.h): the ones whose default is to end the process and that can come
// from outside. SIGPIPE is the last, since the run lets its own pass. The watch over a
// user's part (posix/watchdog.h) passes the same ones on to the child.
#pragma once

#include <signal.h>

inline constexpr int kEndingSignals[] = {SIGHUP,  SIGINT,  SIGQUIT,   SIGTERM, SIGUSR1,
                                         SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU,
                                         SIGPOLL, SIGPWR,  SIGSTKFLT, SIGPIPE};
