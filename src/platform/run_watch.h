// The bound on a run that starts with the system's rights: whatever its files turn
// out to be (a log a user keeps growing, a FIFO a user feeds, a file system that never
// answers), a nightly run ends by itself, and one more is not left hanging every night.
//
// Called once from the run's one thread, before anything else is started or opened.
#pragma once

// POSIX: in a run that starts as root, forks; the run goes on in the child, and the
// parent, which stays root, holds nothing and only watches it for at most 10 minutes
// (posix/watchdog.h), then ends as it ended. Elsewhere, and in other runs: nothing.
// 0, or the errno when no child could be made.
int watch_over_privileged_run(const char* log_name);
