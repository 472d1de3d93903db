// The bulletin is replaced whole or not at all: whatever fails, and whoever reads it
// meanwhile, the board shows yesterday's bulletin or today's, and nothing else is left
// in its directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/posix/bounded_write.h"
#include "posix/trace.h"
#include "test_util.h"

extern char** environ;

namespace {

using Names = std::vector<std::string>;

const RunOptions kPlain{{"LC_ALL=C", "ASAN_OPTIONS=detect_leaks=0"}, {}, "", false, ""};
const std::string kOld = "yesterday's bulletin\r\n";

// A board folder with an empty log (whose bulletin is the clear one) and an old bulletin;
// with |link|, the bulletin is named through a symbolic link "link.ans" beside it.
struct Board {
  ScratchDir dir;
  std::string log = dir.file("board.log"), bulletin = dir.file("usage.ans"), named = bulletin;
  explicit Board(bool link = false) {
    write_file(log, "");
    write_file(bulletin, kOld);
    if (link) {
      named = dir.file("link.ans");
      if (symlink("usage.ans", named.c_str()) != 0) throw std::runtime_error("symlink");
    }
  }
  Names names() const {
    return named == bulletin ? Names{"board.log", "usage.ans"}
                             : Names{"board.log", "link.ans", "usage.ans"};
  }
};

// A name as the "wt" message shows it: letters a-z in upper case.
std::string upper_case(std::string name) {
  for (char& c : name) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return name;
}

bool have_strace() {
  return access("/usr/bin/strace", X_OK) == 0;
}

RunResult run_traced(const std::vector<std::string>& strace_args, const Board& b,
                     const RunOptions& options = kPlain) {
  std::vector<std::string> args{"-f", "-qq"};
  args.insert(args.end(), strace_args.begin(), strace_args.end());
  args.insert(args.end(), {BREVONTA_BIN, b.log, b.named});
  return run_program("/usr/bin/strace", args, options);
}

// The calls of a clean run, by name, each with its place among the calls of that name.
// A sanitizer's runtime probes memory through a pipe of its own: those calls are not the
// program's, and are left out.
std::map<std::string, std::vector<int>> calls_of_a_clean_run(const Board& b,
                                                             const std::string& calls) {
  // Beside the board, not in it, and not shared with any other run of the tests.
  const ScratchDir aside;
  const std::string trace = aside.file("trace");
  EXPECT_EQ(run_traced({"-y", "-o", trace, "-e", "trace=" + calls}, b).status, 0);
  std::map<std::string, std::vector<int>> places;
  std::map<std::string, int> seen;
  std::ifstream in(trace);
  for (std::string line; std::getline(in, line);) {
    const std::size_t from = line.find_first_not_of("0123456789 ");
    const std::size_t paren = line.find('(', from);
    if (from == std::string::npos || paren == std::string::npos) continue;
    const std::string name = line.substr(from, paren - from);
    const int place = ++seen[name];
    const std::size_t fd_end = line.find('<', paren);
    const bool probe =
        line.compare(fd_end + 1, 5, "pipe:") == 0 && std::atoi(line.c_str() + paren + 1) >= 3;
    if (!probe) places[name].push_back(place);
  }
  unlink(trace.c_str());
  return places;
}

// Whatever single call fails, and however, the run ends with the whole new bulletin and
// status 0, or with the old one, a non-zero status and a message; and nothing else is
// left in the folder. Also with the bulletin named through a link, whose resolution
// makes calls of its own.
TEST(Replace, AnyFailedCallLeavesTheOldBulletinOrTheWholeNewOne) {
  if (!have_strace()) GTEST_SKIP() << "needs strace";
  const std::string calls =
      "openat,write,fsync,close,rename,renameat,renameat2,linkat,fchmod,fchown,read,fstat,"
      "newfstatat,unlink,unlinkat,faccessat2,readlinkat,fstatfs,getrandom,fcntl";
  const std::vector<std::pair<std::string, std::string>> faults = {
      {"openat", "EIO"},        {"openat", "EACCES"},    {"openat", "ENOSPC"},
      {"write", "EIO"},         {"write", "ENOSPC"},     {"fsync", "EIO"},
      {"close", "EIO"},         {"rename", "EXDEV"},     {"renameat", "EXDEV"},
      {"renameat2", "EXDEV"},   {"linkat", "EIO"},       {"fchmod", "EPERM"},
      {"fchown", "EIO"},        {"fchown", "EPERM"},     {"read", "EIO"},
      {"fstat", "EIO"},         {"newfstatat", "EIO"},   {"unlinkat", "EIO"},
      {"faccessat2", "EACCES"}, {"faccessat2", "EIO"},   {"readlinkat", "EIO"},
      {"fstatfs", "EIO"},       {"getrandom", "ENOSYS"}, {"fcntl", "EMFILE"}};
  int failed_runs = 0;
  for (const bool link : {false, true}) {
    const std::map<std::string, std::vector<int>> places = calls_of_a_clean_run(Board(link), calls);
    ASSERT_GT(places.count("fsync"), 0u);
    for (const auto& [call, error] : faults) {
      // Through the link only the calls that find the bulletin differ.
      if (link && (error != "EIO" || (call != "openat" && call != "newfstatat" &&
                                      call != "readlinkat" && call != "fstatfs")))
        continue;
      const auto found = places.find(call);
      // A call the run never makes is tried once: it changes nothing.
      std::vector<int> tried = found == places.end() ? std::vector<int>{1} : found->second;
      // The first few (start-up) and the last few (the bulletin's own).
      if (tried.size() > 12) tried.erase(tried.begin() + 6, tried.end() - 6);
      for (int when : tried) {
        Board b(link);
        const RunResult r =
            run_traced({"-o", "/dev/null", "-e", "trace=" + call, "-e",
                        "inject=" + call + ":error=" + error + ":when=" + std::to_string(when)},
                       b);
        const std::string what =
            (link ? "link " : "") + call + ":" + error + ":" + std::to_string(when);
        const std::string bulletin = read_file(b.bulletin);
        if (r.status == 0) {
          EXPECT_TRUE(bulletin == clear_bulletin())
              << what << ": status 0, " << bulletin.size() << " bytes";
        } else {
          ++failed_runs;
          EXPECT_TRUE(bulletin == kOld) << what << ": status " << r.status << ", " << r.err;
          EXPECT_NE(r.err, "") << what;
        }
        EXPECT_EQ(list_dir(b.dir.path()), b.names()) << what;
      }
    }
  }
  EXPECT_GT(failed_runs, 0);
}

// The temporary file cannot be made (a folder the board's user may not write to): the
// bulletin is written in place, as the same file.
TEST(Replace, NoTemporaryFileFallsBackToWritingInPlace) {
  if (!have_strace()) GTEST_SKIP() << "needs strace";
  Board b;
  const ScratchDir aside;
  const std::string trace = aside.file("trace");
  ASSERT_EQ(run_traced({"-o", trace, "-e", "trace=openat"}, b).status, 0);
  int when = 0;
  for (const TracedCall& c : read_trace(trace)) {
    if (c.call.find(".brevonta-") != std::string::npos) when = c.place;
  }
  unlink(trace.c_str());
  ASSERT_GT(when, 0);
  for (const char* error : {"EACCES", "EROFS", "EPERM"}) {
    Board fresh;
    struct stat before {};
    ASSERT_EQ(stat(fresh.bulletin.c_str(), &before), 0);
    const RunResult r =
        run_traced({"-o", "/dev/null", "-e", "trace=openat", "-e",
                    std::string("inject=openat:error=") + error + ":when=" + std::to_string(when)},
                   fresh);
    EXPECT_EQ(r.status, 0) << error << r.err;
    EXPECT_EQ(read_file(fresh.bulletin), clear_bulletin()) << error;
    struct stat after {};
    ASSERT_EQ(stat(fresh.bulletin.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << error;
  }
}

// A write to a bulletin written in place (one with two names) that fails with
// ETIMEDOUT, as one to a file on NFS may, is a failed write like any other: the message
// says the bulletin could not be written, not that it could not be opened.
TEST(Replace, ATimedOutWriteInPlaceCouldNotBeWritten) {
  if (!have_strace()) GTEST_SKIP() << "needs strace";
  Board b;
  ASSERT_EQ(link(b.bulletin.c_str(), b.dir.file("other.ans").c_str()), 0);
  const ScratchDir aside;
  const std::string trace = aside.file("trace");
  ASSERT_EQ(run_traced({"-y", "-o", trace, "-e", "trace=write"}, b).status, 0);
  int when = 0;
  {
    std::ifstream in(trace);
    int n = 0;
    for (std::string line; std::getline(in, line) && when == 0;) {
      if (line.find("write(") == std::string::npos) continue;
      ++n;
      if (line.find("usage.ans>") != std::string::npos) when = n;
    }
  }
  unlink(trace.c_str());
  ASSERT_GT(when, 0);
  write_file(b.bulletin, kOld);
  const RunResult r = run_traced({"-o", "/dev/null", "-e", "trace=write", "-e",
                                  "inject=write:error=ETIMEDOUT:when=" + std::to_string(when)},
                                 b);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "ERROR: file \"" + b.bulletin + "\" could not be written: Connection timed out.\n");
}

TEST(Replace, FileSizeLimitKeepsTheOldBulletin) {
  Board b;
  RunOptions limited = kPlain;
  limited.file_size_limit = 1024;
  const RunResult r = run_brevonta({b.log, b.bulletin}, limited);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "ERROR: file \"" + b.bulletin + "\" could not be written: File too large.\n");
  EXPECT_EQ(read_file(b.bulletin), kOld);
  EXPECT_EQ(list_dir(b.dir.path()), (Names{"board.log", "usage.ans"}));
}

// A board that shows the bulletin while it is rewritten sees a whole one every time.
TEST(Replace, ReadersNeverSeeAPartOfTheBulletin) {
  Board b;
  // A second log, whose bulletin differs: a call on the window's first day.
  write_file(b.dir.file("busy.log"),
             "10:00  ----- " + window_key() + " -----\r\n10:20  * Messages dumped: 1\r\n");
  ASSERT_EQ(run_brevonta({b.dir.file("busy.log"), b.bulletin}, kPlain).status, 0);
  const std::string busy = read_file(b.bulletin), clear = clear_bulletin();
  ASSERT_NE(busy, clear);

  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, broken{0};
  std::thread reader([&] {
    while (!done) {
      const std::string seen = read_file(b.bulletin);
      ++reads;
      if (seen != busy && seen != clear) ++broken;
    }
  });
  for (int i = 0; i < 300; ++i) {
    const RunResult r = run_brevonta({i % 2 ? b.dir.file("busy.log") : b.log, b.bulletin}, kPlain);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  done = true;
  reader.join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(broken.load(), 0) << "of " << reads.load() << " reads";
  EXPECT_EQ(list_dir(b.dir.path()), (Names{"board.log", "busy.log", "usage.ans"}));
}

// Two schedulers, or a run by hand during the nightly one: each replaces it whole.
TEST(Replace, ConcurrentRunsEachReplaceItWhole) {
  Board b;
  std::atomic<int> failures{0};
  std::vector<std::thread> runs;
  for (int t = 0; t < 8; ++t) {
    runs.emplace_back([&] {
      for (int i = 0; i < 24; ++i) {
        if (run_brevonta({b.log, b.bulletin}, kPlain).status != 0) ++failures;
      }
    });
  }
  for (auto& t : runs) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(read_file(b.bulletin), clear_bulletin());
  EXPECT_EQ(list_dir(b.dir.path()), (Names{"board.log", "usage.ans"}));
}

TEST(Replace, ModeOwnerLinksAndFifos) {
  Board b;
  // Mode, and owner and group where the tests may set them.
  ASSERT_EQ(chmod(b.bulletin.c_str(), 0640), 0);
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(chown(b.bulletin.c_str(), 1234, 5678), 0);
  }
  struct stat before {};
  ASSERT_EQ(stat(b.bulletin.c_str(), &before), 0);
  ASSERT_EQ(run_brevonta({b.log, b.bulletin}, kPlain).status, 0);
  struct stat after {};
  ASSERT_EQ(stat(b.bulletin.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);
  EXPECT_EQ(read_file(b.bulletin), clear_bulletin());

  // A new bulletin: 0666 less the umask.
  const mode_t mask = umask(027);
  const RunResult fresh = run_brevonta({b.log, b.dir.file("new.ans")}, kPlain);
  umask(mask);
  ASSERT_EQ(fresh.status, 0);
  ASSERT_EQ(stat(b.dir.file("new.ans").c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 07777, 0640u);

  // A symbolic link stays a link, to the new bulletin in the folder it points into.
  mkdir(b.dir.file("real").c_str(), 0755);
  write_file(b.dir.file("real/usage.ans"), kOld);
  ASSERT_EQ(symlink("real/usage.ans", b.dir.file("link.ans").c_str()), 0);
  ASSERT_EQ(run_brevonta({b.log, b.dir.file("link.ans")}, kPlain).status, 0);
  char target[64] = {};
  ASSERT_GT(readlink(b.dir.file("link.ans").c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ(target, "real/usage.ans");
  EXPECT_EQ(read_file(b.dir.file("real/usage.ans")), clear_bulletin());
  EXPECT_EQ(list_dir(b.dir.file("real")), (Names{"usage.ans"}));

  // A hard-linked bulletin stays one file with both its names.
  write_file(b.dir.file("a.ans"), kOld);
  ASSERT_EQ(link(b.dir.file("a.ans").c_str(), b.dir.file("b.ans").c_str()), 0);
  ASSERT_EQ(stat(b.dir.file("a.ans").c_str(), &before), 0);
  ASSERT_EQ(run_brevonta({b.log, b.dir.file("a.ans")}, kPlain).status, 0);
  ASSERT_EQ(stat(b.dir.file("b.ans").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_nlink, 2u);
  EXPECT_EQ(read_file(b.dir.file("b.ans")), clear_bulletin());

  // A FIFO gets the bulletin itself, when someone reads it (here a reader that is
  // there before the run, and reads once it has ended: the bulletin fits in the pipe).
  ASSERT_EQ(mkfifo(b.dir.file("fifo.ans").c_str(), 0600), 0);
  const int reader = open(b.dir.file("fifo.ans").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  ASSERT_EQ(run_brevonta({b.log, b.dir.file("fifo.ans")}, kPlain).status, 0);
  std::string through_fifo;
  char buf[4096];
  for (ssize_t n; (n = read(reader, buf, sizeof buf)) > 0;) through_fifo.append(buf, n);
  close(reader);
  EXPECT_EQ(through_fifo, clear_bulletin());
  // With no reader the run does not wait for one: the bulletin cannot be opened. (Under
  // timeout, so that a run that waits shows as a failure, not as a test that hangs.)
  const RunResult alone =
      run_program("/usr/bin/timeout", {"20", BREVONTA_BIN, b.log, b.dir.file("fifo.ans")}, kPlain);
  EXPECT_EQ(alone.status, 1);
  EXPECT_EQ(alone.err, "ERROR: file \"" + upper_case(b.dir.file("fifo.ans")) +
                           "\" doesn't feel like being opened for \"wt\" at the moment.\n");
  EXPECT_EQ(list_dir(b.dir.path()), (Names{"a.ans", "b.ans", "board.log", "fifo.ans", "link.ans",
                                           "new.ans", "real", "usage.ans"}));
}

// Killed while the temporary file exists (its fsync held up for a while), the run
// removes it before it dies of the signal: also of a SIGPIPE that someone sends.
// A run killed while it writes (a scheduler's time limit: SIGKILL, which no handler
// sees) leaves its temporary file. The next run clears it, and leaves every other name
// of the same pattern: another user's, one written since that run began, and a link.
// Waits until |stamp| has passed by the clock that stamps files, whose steps may be a
// few milliseconds apart: a run started then began later than a file stamped so.
void wait_past(const struct timespec& stamp) {
  for (struct timespec now{};
       clock_gettime(CLOCK_REALTIME_COARSE, &now) == 0 &&
       (now.tv_sec < stamp.tv_sec || (now.tv_sec == stamp.tv_sec && now.tv_nsec <= stamp.tv_nsec));)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST(Replace, TheNextRunClearsWhatAKilledRunLeft) {
  if (!have_strace()) GTEST_SKIP() << "needs strace";
  Board b;
  // Killed as it syncs the temporary file it has filled.
  run_traced({"-o", "/dev/null", "-e", "trace=fsync", "-e", "inject=fsync:signal=SIGKILL"}, b);
  Names left = list_dir(b.dir.path());
  ASSERT_EQ(left.size(), 3u);
  ASSERT_EQ(left[0].rfind(".brevonta-", 0), 0u) << left[0];
  ASSERT_EQ(read_file(b.bulletin), kOld);
  struct stat killed {};
  ASSERT_EQ(stat(b.dir.file(left[0]).c_str(), &killed), 0);

  // The others as old as what the killed run left, but for one written a day later:
  // only what each is keeps it.
  Names kept = {".brevonta-FUTURE", ".brevonta-LINKED"};
  const std::string future = b.dir.file(".brevonta-FUTURE");
  write_file(future, "");
  const struct timespec later[2] = {{time(nullptr) + 86400, 0}, {time(nullptr) + 86400, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, future.c_str(), later, 0), 0);
  const struct timespec as_old[2] = {killed.st_mtim, killed.st_mtim};
  ASSERT_EQ(symlink("usage.ans", b.dir.file(".brevonta-LINKED").c_str()), 0);
  ASSERT_EQ(
      utimensat(AT_FDCWD, b.dir.file(".brevonta-LINKED").c_str(), as_old, AT_SYMLINK_NOFOLLOW), 0);
  if (geteuid() == 0) {
    const std::string others = b.dir.file(".brevonta-OTHERS");
    write_file(others, "");
    ASSERT_EQ(chown(others.c_str(), 4321, 4321), 0);
    ASSERT_EQ(utimensat(AT_FDCWD, others.c_str(), as_old, 0), 0);
    kept.push_back(".brevonta-OTHERS");
  }
  // The next run begins later than the killed one last wrote.
  wait_past(killed.st_mtim);
  ASSERT_EQ(run_brevonta({b.log, b.bulletin}, kPlain).status, 0);
  EXPECT_EQ(read_file(b.bulletin), clear_bulletin());
  Names expected = kept;
  expected.insert(expected.end(), {"board.log", "usage.ans"});
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(list_dir(b.dir.path()), expected);
}

// A run that clears leftovers while another has made its temporary file but not yet
// locked it takes that file for a dead run's. The other run, once it has the lock, must
// see that its file was taken away and make another, not fill one that has no name.
TEST(Replace, ARunBesideTakesNoTemporaryFileStillBeingLocked) {
  if (!have_strace()) GTEST_SKIP() << "needs strace";
  Board b;
  RunResult held;
  // Held for a while between making its temporary file and locking it.
  std::thread slow([&] {
    held = run_traced({"-o", "/dev/null", "-e", "inject=flock:delay_enter=3000000:when=1"}, b);
  });
  std::string made;
  for (int i = 0; i < 20000 && made.empty(); ++i) {
    for (const std::string& name : list_dir(b.dir.path())) {
      if (name.rfind(".brevonta-", 0) == 0) made = name;
    }
    if (made.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  struct stat st {};
  if (made.empty() || stat(b.dir.file(made).c_str(), &st) != 0) {
    slow.join();
    FAIL() << "the slow run made no temporary file";
  }
  // The run beside it begins later than that file was made.
  wait_past(st.st_mtim);
  EXPECT_EQ(run_brevonta({b.log, b.bulletin}, kPlain).status, 0);
  slow.join();
  EXPECT_EQ(held.status, 0) << held.err;
  EXPECT_EQ(read_file(b.bulletin), clear_bulletin());
  EXPECT_EQ(list_dir(b.dir.path()), (Names{"board.log", "usage.ans"}));
}

TEST(Replace, SignalWhileTheTemporaryFileExistsRemovesIt) {
  if (!have_strace()) GTEST_SKIP() << "needs strace";
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGPIPE}) {
    Board b;
    const ScratchDir aside;
    const std::string pid_file = aside.file("pid");
    const std::string script = "echo $$ > '" + pid_file + "'; exec " + BREVONTA_BIN + " '" + b.log +
                               "' '" + b.bulletin + "'";
    std::vector<std::string> args = {"/usr/bin/strace",
                                     "-f",
                                     "-qq",
                                     "-o",
                                     "/dev/null",
                                     "-e",
                                     "trace=fsync",
                                     "-e",
                                     "inject=fsync:delay_enter=1000000",
                                     "/bin/sh",
                                     "-c",
                                     script};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t strace_pid = -1;
    // With the signal's default action, whatever this process does with it (another test
    // may have left SIGPIPE ignored, and an ignored signal stays ignored in the run).
    posix_spawnattr_t attributes;
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, sig);
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    const int spawned =
        posix_spawn(&strace_pid, argv[0], nullptr, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    ASSERT_EQ(spawned, 0);
    bool seen = false;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!seen && std::chrono::steady_clock::now() < give_up) {
      for (const auto& name : list_dir(b.dir.path())) seen |= name.rfind(".brevonta-", 0) == 0;
      if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(seen);
    // To the process that holds the temporary file: in a run as root, the child that its
    // parent watches. (The parent passes signals on, as the watchdog's tests show; but
    // strace 6.1 -f loses a delayed call when another of its tracees takes a signal.)
    const std::string pid = read_file(pid_file).substr(0, read_file(pid_file).find('\n'));
    const std::string part = read_file("/proc/" + pid + "/task/" + pid + "/children");
    kill(std::stoi(part.empty() ? pid : part), sig);
    int st = 0;
    waitpid(strace_pid, &st, 0);
    unlink(pid_file.c_str());
    // strace ends as its tracee did.
    EXPECT_TRUE(WIFSIGNALED(st) || (WIFEXITED(st) && WEXITSTATUS(st) == 128 + sig)) << sig;
    EXPECT_EQ(read_file(b.bulletin), kOld) << sig;
    EXPECT_EQ(list_dir(b.dir.path()), (Names{"board.log", "usage.ans"})) << sig;
  }
}

// The log is never written over: not when a check of it fails, and not when standard
// output, where CON goes, is the log.
TEST(Replace, TheLogIsNeverWrittenOver) {
  const std::string log = "10:00  Login: Jane Doe\r\n10:30  * Messages dumped: 1\r\n";
  if (have_strace()) {
    for (const char* call : {"newfstatat", "fstat"}) {
      for (int when = 1; when <= 4; ++when) {
        Board b;
        write_file(b.log, log);
        const RunResult r = run_program(
            "/usr/bin/strace",
            {"-f", "-qq", "-o", "/dev/null", "-P", b.log, "-e", std::string("trace=") + call, "-e",
             std::string("inject=") + call + ":error=EIO:when=" + std::to_string(when),
             BREVONTA_BIN, b.log, b.log},
            kPlain);
        EXPECT_EQ(r.status, 1) << call << " " << when << r.err;
        EXPECT_EQ(read_file(b.log), log) << call << " " << when;
        EXPECT_EQ(list_dir(b.dir.path()), (Names{"board.log", "usage.ans"})) << call << when;
      }
    }
  }
  for (const char* redirect : {">>", "1<>"}) {
    Board b;
    write_file(b.log, log);
    const std::string cmd = std::string("exec ") + BREVONTA_BIN + " '" + b.log + "' con " +
                            redirect + " '" + b.log + "'";
    const RunResult r = run_program("/bin/sh", {"-c", cmd}, kPlain);
    EXPECT_EQ(r.status, 1) << redirect;
    EXPECT_EQ(r.err,
              "ERROR: file \"con\" is the log itself; it is left as it was, and no bulletin is "
              "written.\n")
        << redirect;
    EXPECT_EQ(read_file(b.log), log) << redirect;
  }
}

// The write that a bulletin of a run as root gets when it is a FIFO, pipe or device:
// a reader that takes nothing for the given time ends it with ETIMEDOUT (the run gives
// such a reader 30 seconds); one that takes a little now and then gets everything.
TEST(Replace, ABoundedWriteGivesUpOnlyOnAReaderThatTakesNothing) {
  const std::string data(256 * 1024, 'b');
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  ASSERT_EQ(fcntl(ends[1], F_SETFL, fcntl(ends[1], F_GETFL) | O_NONBLOCK), 0);
  EXPECT_EQ(write_within(ends[1], data.data(), data.size(), 100), ETIMEDOUT);

  // Emptied, then read a page at a time with pauses far shorter than the limit.
  const int flags = fcntl(ends[0], F_GETFL);
  fcntl(ends[0], F_SETFL, flags | O_NONBLOCK);
  char page[4096];
  while (read(ends[0], page, sizeof page) > 0) {
  }
  fcntl(ends[0], F_SETFL, flags);
  std::string got;
  std::thread reader([&] {
    for (ssize_t n; got.size() < data.size() && (n = read(ends[0], page, sizeof page)) > 0;) {
      got.append(page, static_cast<std::size_t>(n));
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  EXPECT_EQ(write_within(ends[1], data.data(), data.size(), 10000), 0);
  reader.join();
  EXPECT_EQ(got, data);
  close(ends[0]);
  close(ends[1]);
}

}  // namespace
