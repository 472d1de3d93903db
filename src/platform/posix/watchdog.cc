#include "platform/posix/watchdog.h"

#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/posix/ending_signals.h"
#include "platform/posix/limits.h"
#include "platform/posix/monotonic_clock.h"
#include "platform/run_watch.h"

namespace {

// The parent keeps its standard streams, for the one message it may write, and nothing
// else: no descriptor of the user's folders and files.
void close_all_but_standard() {
  if (close_range(3, ~0U, 0) == 0) return;
  long most = sysconf(_SC_OPEN_MAX);
  if (most < 0 || most > 65536) most = 65536;
  for (int fd = 3; fd < most; ++fd) close(fd);
}

// Waits until |child| has ended (true, with its |status|) or |until| has come (false),
// and passes every ending signal the parent gets on to the child. The first one is kept
// in |ending|, and leaves the child a short grace only. A child that is stopped has not
// ended: waitpid is not asked about stops.
bool wait_until(pid_t child, long long& until, const sigset_t& watched, int& status, int& ending) {
  for (;;) {
    const pid_t got = waitpid(child, &status, WNOHANG);
    if (got == child) return true;
    if (got < 0 && errno != EINTR) {
      status = 1 << 8;  // no child to wait for: as a run that failed
      return true;
    }
    const long long left = until - now_ms();
    if (left <= 0) return false;
    struct timespec wait {
      .tv_sec = static_cast<time_t>(left / 1000),
      .tv_nsec = static_cast<long>(left % 1000) * 1000000
    };
    const int sig = sigtimedwait(&watched, nullptr, &wait);
    if (sig == SIGTSTP) {
      // A stop sent to the parent alone stops the run too; the parent then stops as a
      // job does (not where its process group is orphaned).
      kill(child, SIGTSTP);
      sigset_t stop;
      sigemptyset(&stop);
      sigaddset(&stop, SIGTSTP);
      raise(SIGTSTP);
      sigprocmask(SIG_UNBLOCK, &stop, nullptr);
      sigprocmask(SIG_BLOCK, &stop, nullptr);
    } else if (sig == SIGCONT) {
      kill(child, SIGCONT);
    } else if (sig > 0 && sig != SIGCHLD) {
      kill(child, sig);
      kill(child, SIGCONT);  // a child that was stopped acts on it
      if (ending == 0) {
        ending = sig;
        until = std::min(until, now_ms() + kSignalledGraceMs);
      }
    }
  }
}

// Ends the parent by |sig|, with no core: the parent holds nothing of the run's.
[[noreturn]] void end_by(int sig) {
  const struct rlimit none { 0, 0 };
  setrlimit(RLIMIT_CORE, &none);
  signal(sig, SIG_DFL);
  sigset_t just;
  sigemptyset(&just);
  sigaddset(&just, sig);
  sigprocmask(SIG_UNBLOCK, &just, nullptr);
  raise(sig);
  _exit(128 + sig);
}

// Ends the parent as the child ended: by the same signal, or with its exit status.
[[noreturn]] void end_as(int status) {
  if (WIFSIGNALED(status)) end_by(WTERMSIG(status));
  _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

// "ERROR: file "LOG" took longer than 10 minutes; the run was ended." One message,
// written only where standard error takes it now: the parent waits for no reader.
void say_too_long(const char* log_name, int deadline_ms, bool gave_up) {
  char how_long[48];
  const int minutes = deadline_ms / 60000, seconds = deadline_ms / 1000;
  if (deadline_ms % 60000 == 0) {
    snprintf(how_long, sizeof how_long, "%d minute%s", minutes, minutes == 1 ? "" : "s");
  } else if (deadline_ms % 1000 == 0) {
    snprintf(how_long, sizeof how_long, "%d second%s", seconds, seconds == 1 ? "" : "s");
  } else {
    snprintf(how_long, sizeof how_long, "%d milliseconds", deadline_ms);
  }
  const char* parts[] = {
      "ERROR: file \"", log_name, "\" took longer than ", how_long,
      gave_up ? "; the run would not end, and was given up.\n" : "; the run was ended.\n"};
  struct iovec io[5];
  for (int i = 0; i < 5; ++i) io[i] = iovec{const_cast<char*>(parts[i]), strlen(parts[i])};
  struct pollfd out {
    .fd = STDERR_FILENO, .events = POLLOUT, .revents = 0
  };
  if (poll(&out, 1, 1000) != 1 || (out.revents & POLLOUT) == 0) return;
  ssize_t ignored = writev(STDERR_FILENO, io, 5);
  (void)ignored;
}

// The parent's part: watches |child| until it ends, or is ended, or is given up.
[[noreturn]] void watch(pid_t child, const char* log_name, int deadline_ms, int grace_ms,
                        const sigset_t& watched) {
  int status = 0, ending = 0;
  long long until = now_ms() + deadline_ms;
  if (wait_until(child, until, watched, status, ending)) end_as(status);
  const bool late = ending == 0;
  if (late) {
    kill(child, SIGTERM);
    kill(child, SIGCONT);
    until = now_ms() + grace_ms;
    if (wait_until(child, until, watched, status, ending)) {
      if (ending != 0) end_as(status);
      say_too_long(log_name, deadline_ms, false);
      _exit(1);
    }
  }
  kill(child, SIGKILL);
  until = now_ms() + (ending != 0 ? kSignalledGraceMs : kKilledGraceMs);
  const bool ended = wait_until(child, until, watched, status, ending);
  if (ending != 0) end_by(ending);
  // Still there: stuck in the kernel, where no signal reaches it. It is left to init.
  say_too_long(log_name, deadline_ms, !ended);
  _exit(1);
}

}  // namespace

int watch_over_run(const char* log_name, int deadline_ms, int grace_ms) {
  // Blocked before the fork, so that none that comes meanwhile is lost: the parent
  // takes them with sigtimedwait, the child gets its mask back.
  sigset_t watched, before;
  sigemptyset(&watched);
  sigaddset(&watched, SIGCHLD);
  // Job control sent to the parent alone is passed on as well.
  sigaddset(&watched, SIGTSTP);
  sigaddset(&watched, SIGCONT);
  // The ending signals, sent to the parent, are the child's to act on.
  for (const int sig : kEndingSignals) sigaddset(&watched, sig);
  sigprocmask(SIG_BLOCK, &watched, &before);
  // A SIGCHLD ignored by whoever started the run would take the child's end away.
  struct sigaction child_action {};
  sigaction(SIGCHLD, nullptr, &child_action);
  const bool child_ignored = child_action.sa_handler == SIG_IGN;
  if (child_ignored) signal(SIGCHLD, SIG_DFL);
  const pid_t child = fork();
  if (child > 0) {
    // The parent: none of the run's handlers, which write to the console, and the
    // default stop, so that the shell's job control sees the run stop.
    for (const int sig : kEndingSignals) {
      struct sigaction old {};
      if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN) signal(sig, SIG_DFL);
    }
    struct sigaction stop {};
    if (sigaction(SIGTSTP, nullptr, &stop) == 0 && stop.sa_handler != SIG_IGN)
      signal(SIGTSTP, SIG_DFL);
    close_all_but_standard();
    watch(child, log_name, deadline_ms, grace_ms, watched);
  }
  const int error = child < 0 ? errno : 0;
  if (child_ignored) signal(SIGCHLD, SIG_IGN);
  sigprocmask(SIG_SETMASK, &before, nullptr);
  return error;
}

int watch_over_privileged_run(const char* log_name) {
  if (geteuid() != 0) return 0;
  return watch_over_run(log_name, run_deadline_ms());
}
