#include "platform/posix/watchdog.h"

#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix/ending_signals.h"
#include "platform/posix/monotonic_clock.h"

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
// and passes every ending signal the parent gets on to the child. A child that is
// stopped has not ended: waitpid is not asked about stops.
bool wait_until(pid_t child, long long until, const sigset_t& watched, int& status) {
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
    if (sig > 0 && sig != SIGCHLD) {
      kill(child, sig);
      kill(child, SIGCONT);  // a child that was stopped acts on it
    }
  }
}

// Ends the parent as the child ended: by the same signal, or with its exit status.
[[noreturn]] void end_as(int status) {
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    // No core of the parent's, which holds nothing of the run's.
    const struct rlimit none { 0, 0 };
    setrlimit(RLIMIT_CORE, &none);
    signal(sig, SIG_DFL);
    sigset_t just;
    sigemptyset(&just);
    sigaddset(&just, sig);
    sigprocmask(SIG_UNBLOCK, &just, nullptr);
    raise(sig);
  }
  _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

// "ERROR: file "LOG" took longer than 10 minutes; the run was ended."
void say_too_long(const char* log_name, int deadline_ms) {
  char how_long[48];
  const int minutes = deadline_ms / 60000, seconds = deadline_ms / 1000;
  if (deadline_ms % 60000 == 0) {
    snprintf(how_long, sizeof how_long, "%d minute%s", minutes, minutes == 1 ? "" : "s");
  } else if (deadline_ms % 1000 == 0) {
    snprintf(how_long, sizeof how_long, "%d second%s", seconds, seconds == 1 ? "" : "s");
  } else {
    snprintf(how_long, sizeof how_long, "%d milliseconds", deadline_ms);
  }
  const char* parts[] = {"ERROR: file \"", log_name, "\" took longer than ", how_long,
                         "; the run was ended.\n"};
  struct iovec io[5];
  for (int i = 0; i < 5; ++i) io[i] = iovec{const_cast<char*>(parts[i]), strlen(parts[i])};
  ssize_t ignored = writev(STDERR_FILENO, io, 5);
  (void)ignored;
}

}  // namespace

int watch_over_users_part(const char* log_name, int deadline_ms, int grace_ms) {
  // Blocked before the fork, so that none that comes meanwhile is lost: the parent
  // takes them with sigtimedwait, the child gets its mask back.
  sigset_t watched, before;
  sigemptyset(&watched);
  sigaddset(&watched, SIGCHLD);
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
    int status = 0;
    if (wait_until(child, now_ms() + deadline_ms, watched, status)) end_as(status);
    kill(child, SIGTERM);
    kill(child, SIGCONT);
    if (!wait_until(child, now_ms() + grace_ms, watched, status)) {
      kill(child, SIGKILL);
      while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
      }
    }
    say_too_long(log_name, deadline_ms);
    _exit(1);
  }
  const int error = child < 0 ? errno : 0;
  if (child_ignored) signal(SIGCHLD, SIG_IGN);
  sigprocmask(SIG_SETMASK, &before, nullptr);
  return error;
}
