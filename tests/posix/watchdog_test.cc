// The watch over the user's part of a run as root (platform/posix/watchdog.h), with
// short deadlines: a test process is the watching parent, and its child plays the
// user's part, which ends, dies, stops itself, or will not end.
#include "platform/posix/watchdog.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "platform/posix/limits.h"
#include "posix/test_fuse.h"
#include "test_util.h"

namespace {

const char kLog[] = "board/bbbs.log";

// The watching parent, forked from the test: its standard error goes to a pipe, and its
// child, the user's part, tells its pid and then does |part| until that returns an
// exit status.
class Watched {
 public:
  Watched(int deadline_ms, int grace_ms, const std::function<int()>& part) {
    int err[2], told[2];
    if (pipe(err) != 0 || pipe(told) != 0) return;
    parent_ = fork();
    if (parent_ == 0) {
      // A process group of its own, as a shell's job is, whose stops the kernel does not
      // discard: the test's own group may be orphaned (under ctest).
      setpgid(0, 0);
      dup2(err[1], STDERR_FILENO);
      close(err[0]);
      close(err[1]);
      close(told[0]);
      const int error = watch_over_run(kLog, deadline_ms, grace_ms);
      if (error != 0) _exit(100);
      const pid_t me = getpid();
      if (write(told[1], &me, sizeof me) != sizeof me) _exit(101);
      close(told[1]);
      _exit(part());
    }
    close(err[1]);
    close(told[1]);
    err_ = err[0];
    if (read(told[0], &part_, sizeof part_) != sizeof part_) part_ = -1;
    close(told[0]);
  }
  ~Watched() {
    // The part first, while the parent has not waited for it and its number is its own.
    if (parent_ > 0 && !ended_) {
      if (part_ > 0) kill(part_, SIGKILL);
      kill(parent_, SIGKILL);
      waitpid(parent_, nullptr, 0);
    }
    close(err_);
  }
  pid_t parent() const { return parent_; }
  pid_t part() const { return part_; }
  // The parent's wait status once it has ended, and what it wrote on standard error.
  int wait() {
    int st = 0;
    while (waitpid(parent_, &st, 0) < 0 && errno == EINTR) {
    }
    ended_ = true;
    // What the parent wrote is there now; a part it left may still hold the pipe.
    fcntl(err_, F_SETFL, fcntl(err_, F_GETFL) | O_NONBLOCK);
    char buf[512];
    for (ssize_t n; (n = read(err_, buf, sizeof buf)) > 0;) err_text_.append(buf, n);
    return st;
  }
  const std::string& err() const { return err_text_; }

 private:
  pid_t parent_ = -1, part_ = -1;
  int err_ = -1;
  bool ended_ = false;
  std::string err_text_;
};

// Whether |pid| is gone: the parent has waited for it, so its number is free.
bool gone(pid_t pid) {
  return kill(pid, 0) != 0 && errno == ESRCH;
}

const std::string kTooLong =
    "ERROR: file \"board/bbbs.log\" took longer than 300 milliseconds; the run was ended.\n";

TEST(Watchdog, TheParentEndsAsThePartEnds) {
  {
    Watched w(20000, 1000, [] { return 3; });
    const int st = w.wait();
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 3);
    EXPECT_EQ(w.err(), "");
  }
  for (const int sig : {SIGUSR1, SIGTERM, SIGKILL}) {
    Watched w(20000, 1000, [sig] {
      signal(sig, SIG_DFL);
      raise(sig);
      return 0;
    });
    const int st = w.wait();
    ASSERT_TRUE(WIFSIGNALED(st)) << sig;
    EXPECT_EQ(WTERMSIG(st), sig);
    EXPECT_EQ(w.err(), "");
  }
}

// A part that stops itself, as the user may make it, is woken and ended at the
// deadline, and so is one that will not end when told: then the parent ends with one
// message, and status 1.
TEST(Watchdog, APartThatStopsOrWillNotEndIsEndedAtTheDeadline) {
  const std::function<int()> parts[] = {
      [] {
        raise(SIGSTOP);
        for (;;) pause();
        return 0;
      },
      [] {
        signal(SIGTERM, SIG_IGN);
        for (;;) pause();
        return 0;
      },
  };
  for (const auto& part : parts) {
    Watched w(300, 200, part);
    ASSERT_GT(w.part(), 0);
    const int st = w.wait();
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 1);
    EXPECT_EQ(w.err(), kTooLong);
    EXPECT_TRUE(gone(w.part()));
  }
}

// A signal that ends a run, sent to the parent, is the part's to act on (its handler
// cleans up, then it ends); the parent then ends as the part did.
TEST(Watchdog, EndingSignalsToTheParentArePassedOn) {
  for (const int sig : {SIGTERM, SIGHUP, SIGINT}) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    Watched w(20000, 1000, [&, sig] {
      static int told = -1;
      told = ready[1];
      struct sigaction sa {};
      sa.sa_handler = [](int got) { _exit(40 + got); };
      sigaction(sig, &sa, nullptr);
      const char c = 'y';
      if (write(told, &c, 1) != 1) return 1;
      for (;;) pause();
      return 0;
    });
    close(ready[1]);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    kill(w.parent(), sig);
    const int st = w.wait();
    ASSERT_TRUE(WIFEXITED(st)) << sig;
    EXPECT_EQ(WEXITSTATUS(st), 40 + sig);
  }
}

// Job control: Ctrl-Z stops the parent and the part, fg continues both, and a part that
// was stopped meanwhile had not ended.
TEST(Watchdog, AStoppedPartHasNotEnded) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  Watched w(20000, 1000, [&] {
    // Ends when the test tells it to, with SIGUSR2, once stopped and continued.
    struct sigaction sa {};
    sa.sa_handler = [](int) { _exit(7); };
    sigaction(SIGUSR2, &sa, nullptr);
    const char c = 'y';
    if (write(ready[1], &c, 1) != 1) return 1;
    for (;;) pause();
    return 0;
  });
  close(ready[1]);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  // Ctrl-Z and fg, as the terminal and the shell send them to the job's process group.
  killpg(w.parent(), SIGTSTP);
  int st = 0;
  ASSERT_EQ(waitpid(w.parent(), &st, WUNTRACED), w.parent());
  EXPECT_TRUE(WIFSTOPPED(st));
  killpg(w.parent(), SIGCONT);
  // The user's own stop of the part, then its continuation.
  kill(w.part(), SIGSTOP);
  kill(w.part(), SIGCONT);
  kill(w.part(), SIGUSR2);
  st = w.wait();
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 7);
  EXPECT_EQ(w.err(), "");
}

// The program's own limit, as long as its systemd unit gives a run.
static_assert(kRunDeadlineMs == 10 * 60 * 1000);

// Waits, up to 10 seconds, until |pid| sleeps in the kernel.
bool asleep(pid_t pid) {
  for (int i = 0; i < 1000; ++i) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string pid_text, name, state;
    in >> pid_text >> name >> state;
    if (state == "S" || state == "D") return true;
    usleep(10 * 1000);
  }
  return false;
}

// A part stuck in the kernel where no signal reaches it, on a FUSE file system whose
// daemon has read its request and never answers: the parent gives up on it a few
// seconds after SIGKILL, with status 1 and one message, and leaves it (to init); and a
// signal that ends the run ends the parent within a second all the same, by that
// signal. Until the file system goes, the part is still there.
TEST(Watchdog, APartStuckInTheKernelIsGivenUp) {
  if (const std::string no = why_no_fuse(); !no.empty()) {
    if (std::getenv("CI") != nullptr) FAIL() << no;
    GTEST_SKIP() << no;
  }
  ScratchDir dir;
  ASSERT_EQ(mkdir(dir.file("mnt").c_str(), 0755), 0);
  std::optional<TestFuse> fuse;
  fuse.emplace(dir.file("mnt"), 0, 0, false, 0);
  ASSERT_TRUE(fuse->ok()) << fuse->why();
  fuse->silent();
  for (const bool signalled : {false, true}) {
    const std::string name = dir.file(signalled ? "mnt/signalled" : "mnt/late");
    const auto started = std::chrono::steady_clock::now();
    Watched w(signalled ? 20000 : 300, 200, [name] {
      const int fd = open(name.c_str(), O_RDONLY);
      return fd < 0 ? 2 : 3;
    });
    ASSERT_TRUE(asleep(w.part()));
    usleep(100 * 1000);  // in the request, which the daemon has read
    const auto asked = std::chrono::steady_clock::now();
    if (signalled) kill(w.parent(), SIGTERM);
    const int st = w.wait();
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() -
                                                      (signalled ? asked : started))
                            .count();
    if (signalled) {
      ASSERT_TRUE(WIFSIGNALED(st));
      EXPECT_EQ(WTERMSIG(st), SIGTERM);
      EXPECT_EQ(w.err(), "");
      EXPECT_LT(took, 3.0);  // a second, with room for a loaded machine
    } else {
      ASSERT_TRUE(WIFEXITED(st));
      EXPECT_EQ(WEXITSTATUS(st), 1);
      EXPECT_EQ(w.err(),
                "ERROR: file \"board/bbbs.log\" took longer than 300 milliseconds; "
                "the run would not end, and was given up.\n");
      EXPECT_LT(took, 0.3 + 0.2 + kKilledGraceMs / 1000.0 + 3);
    }
    EXPECT_FALSE(gone(w.part()));
  }
  fuse.reset();  // lets the parts go
}

}  // namespace
