#include "platform/signals.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <cstddef>
#include <initializer_list>

#include "platform/posix/ending_signals.h"
#include "platform/posix/temporary_file.h"

namespace {

// Read by the handlers: each is complete before the flag that publishes it is set.
const char* volatile g_show = nullptr;
const char* volatile g_hide = nullptr;
char g_temporary[PATH_MAX];
volatile int g_temporary_folder = AT_FDCWD;
volatile sig_atomic_t g_have_temporary = 0;

void write_text(const char* text) {
  if (text == nullptr) return;
  ssize_t ignored = write(STDOUT_FILENO, text, strlen(text));
  (void)ignored;
}

extern "C" void on_fatal_signal(int sig) {
  if (g_have_temporary) unlinkat(g_temporary_folder, g_temporary, 0);
  write_text(g_show);
  signal(sig, SIG_DFL);
  raise(sig);  // delivered with the default action once this handler returns
}

// A SIGPIPE that the kernel sends for a write of this process's own, to a pipe or
// socket whose reader has gone, names this process as its sender. Such a write fails
// with EPIPE by itself, and that is how the console and the bulletin learn of it; a
// SIGPIPE that anyone else sends ends the run like the signals above.
extern "C" void on_pipe(int sig, siginfo_t* info, void*) {
  if (info->si_code == SI_USER && info->si_pid == getpid()) return;
  on_fatal_signal(sig);
}

struct sigaction action(void (*handler)(int), int flags) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sa.sa_flags = flags;
  sigemptyset(&sa.sa_mask);
  return sa;
}

extern "C" void on_stop(int sig) {
  const int saved_errno = errno;
  write_text(g_show);
  // Stop for real: the default action, unblocked for the moment it takes.
  signal(sig, SIG_DFL);
  raise(sig);
  sigset_t stop, before;
  sigemptyset(&stop);
  sigaddset(&stop, sig);
  sigprocmask(SIG_UNBLOCK, &stop, &before);
  // ... continued here.
  sigprocmask(SIG_SETMASK, &before, nullptr);
  const struct sigaction again = action(on_stop, SA_RESTART);
  sigaction(sig, &again, nullptr);
  write_text(g_hide);
  errno = saved_errno;
}

// Sets |sa| for |sig| and reads the old action in the same call; a signal that whoever
// started the run ignored is given its SIG_IGN back. Called with |sig| blocked, so that
// such a signal cannot reach the handler in between.
void install(int sig, const struct sigaction& sa) {
  struct sigaction old {};
  if (sigaction(sig, &sa, &old) == 0 && old.sa_handler == SIG_IGN) sigaction(sig, &old, nullptr);
}

}  // namespace

void install_signal_handlers() {
  // One mask over all of them, instead of a look at each signal before it is set.
  sigset_t caught, before;
  sigemptyset(&caught);
  for (const int sig : kEndingSignals) sigaddset(&caught, sig);
  sigaddset(&caught, SIGTSTP);
  sigprocmask(SIG_BLOCK, &caught, &before);
  const struct sigaction fatal = action(on_fatal_signal, 0);
  for (const int sig : kEndingSignals) {
    if (sig != SIGPIPE) install(sig, fatal);
  }
  struct sigaction pipe = action(nullptr, SA_SIGINFO | SA_RESTART);
  pipe.sa_sigaction = on_pipe;
  install(SIGPIPE, pipe);
  install(SIGTSTP, action(on_stop, SA_RESTART));
  sigprocmask(SIG_SETMASK, &before, nullptr);
  signal(SIGXFSZ, SIG_IGN);
}

void set_cursor_escapes(const char* show, const char* hide) {
  g_hide = hide;
  g_show = show;
}

bool set_temporary_file_in(int folder, const char* name) {
  const std::size_t length = strlen(name);
  if (length >= sizeof g_temporary) return false;
  g_have_temporary = 0;
  memcpy(g_temporary, name, length + 1);
  g_temporary_folder = folder;
  g_have_temporary = 1;
  return true;
}

void clear_temporary_file() {
  g_have_temporary = 0;
}
