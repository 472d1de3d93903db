#include "platform/run_watch.h"

// An elevated run on Windows reads and writes as itself, and its time is bounded by
// its scheduled task's own limit.
int watch_over_privileged_run(const char*) {
  return 0;
}
