// The console on a real pseudo-terminal: escape sequences only where a terminal that
// understands them listens, the marks where they belong, and the cursor given back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <iconv.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "posix/trace.h"
#include "test_util.h"

namespace {

RunOptions terminal(std::vector<std::string> env) {
  RunOptions o;
  o.env = std::move(env);
  o.unset = {"NO_COLOR"};
  return o;
}

// The terminal turns each line feed of standard output into CR LF.
const std::string kSuccessOnXterm =
    "\x1B[?25l\r\n"
    "\x1B[90m [\u00B7] \x1B[39m\x1B[95mbrevonta v3.11\x1B[39m\x1B[37m - \x1B[39m"
    "\x1B[97mMinutes on line, last 4 days \x1B[39m\x1B[3G"
    "\x1B[32m\u25A0\x1B[39m\r\n\x1B[?25h";

TEST(Console, SmartTerminalGetsColoursMarksAndCursor) {
  ScratchDir dir;
  write_file(dir.file("board.log"), "");
  const RunResult r = run_on_terminal(BREVONTA_BIN, {dir.file("board.log"), dir.file("out.ans")},
                                      terminal({"TERM=xterm", "LC_ALL=C.UTF-8"}));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kSuccessOnXterm);
}

TEST(Console, NoColorKeepsCursorButDropsColours) {
  ScratchDir dir;
  write_file(dir.file("board.log"), "");
  const RunResult r = run_on_terminal(BREVONTA_BIN, {dir.file("board.log"), dir.file("out.ans")},
                                      terminal({"TERM=xterm", "LC_ALL=C.UTF-8", "NO_COLOR=1"}));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "\x1B[?25l\r\n [\u00B7] brevonta v3.11 - Minutes on line, last 4 days \x1B[3G\u25A0\r\n"
            "\x1B[?25h");
}

TEST(Console, EmptyNoColorMeansColours) {
  ScratchDir dir;
  write_file(dir.file("board.log"), "");
  const RunResult r = run_on_terminal(BREVONTA_BIN, {dir.file("board.log"), dir.file("out.ans")},
                                      terminal({"TERM=xterm", "LC_ALL=C.UTF-8", "NO_COLOR="}));
  EXPECT_EQ(r.out, kSuccessOnXterm);
}

TEST(Console, DumbTerminalGetsNoEscapeAtAll) {
  ScratchDir dir;
  write_file(dir.file("board.log"), "");
  for (const char* term : {"TERM=dumb", "TERM="}) {
    const RunResult r = run_on_terminal(BREVONTA_BIN, {dir.file("board.log"), dir.file("out.ans")},
                                        terminal({term, "LC_ALL=C.UTF-8"}));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "\r\n [\u25A0] brevonta v3.11 - Minutes on line, last 4 days \r\n") << term;
  }
}

TEST(Console, PipeGetsNoEscapeAtAll) {
  ScratchDir dir;
  write_file(dir.file("board.log"), "");
  const RunResult r = run_program(BREVONTA_BIN, {dir.file("board.log"), dir.file("out.ans")},
                                  terminal({"TERM=xterm", "LC_ALL=C.UTF-8"}));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.find('\x1B'), std::string::npos);
}

TEST(Console, FailureMarkComesBeforeTheMessage) {
  ScratchDir dir;
  const RunResult r = run_on_terminal(BREVONTA_BIN, {dir.file("missing.log"), dir.file("out.ans")},
                                      terminal({"TERM=xterm", "LC_ALL=C.UTF-8"}));
  EXPECT_EQ(r.status, 1);
  // The red mark, a console line feed (index: one row down, same column), a line end
  // on standard output, then the message from standard error, then the cursor.
  const std::string mark =
      "\x1B[3G\x1B[31m\u25A0\x1B"
      "D\x1B[39m\r\nERROR: file \"";
  const std::size_t at = r.out.find(mark);
  ASSERT_NE(at, std::string::npos) << r.out;
  EXPECT_NE(
      r.out.find("\" doesn't feel like being opened for \"rt\" at the moment.\r\n\x1B[?25h", at),
      std::string::npos);
}

TEST(Console, UsageOnSmartTerminal) {
  const RunResult r = run_on_terminal(BREVONTA_BIN, {}, terminal({"TERM=xterm", "LC_ALL=C"}));
  EXPECT_EQ(r.status, 10);
  EXPECT_NE(r.out.find("\x1B[3G\x1B[93m#\x1B"
                       "D\x1B[39m\r\nusage: \x1B[93mbrevonta <bbbs logfile> "
                       "<bulletin>\x1B"
                       "D\x1B[39m\r\nbrevonta creates"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.substr(r.out.size() - 6), "\x1B[?25h");
}

// CON on a terminal: in a UTF-8 locale the code page 437 glyphs become Unicode, in any
// other they go as they are; the escape sequences stay untouched, and no banner shows.
TEST(Console, BulletinOnTerminal) {
  struct Case {
    const char* locale;
    std::vector<std::string> shown;
  };
  const Case cases[] = {
      {"LC_ALL=C.UTF-8",
       {"\x1B[7C\x1B[0;1m\u2584\u2584\u2584", "\x1B[33m\u00B7\u00B7\u00B7", "\u2580\u2580\x1B[0m"}},
      {"LC_ALL=C", {"\x1B[7C\x1B[0;1m\xDC\xDC\xDC", "\x1B[33m\xFA\xFA\xFA", "\xDF\xDF\x1B[0m"}},
  };
  ScratchDir dir;
  write_file(dir.file("board.log"), "");
  for (const auto& c : cases) {
    const RunResult r = run_on_terminal(BREVONTA_BIN, {dir.file("board.log"), "con"},
                                        terminal({"TERM=xterm", c.locale}));
    EXPECT_EQ(r.status, 0) << c.locale;
    for (const auto& text : c.shown) EXPECT_NE(r.out.find(text), std::string::npos) << c.locale;
    EXPECT_EQ(r.out.find("brevonta v3.11 - Minutes"), std::string::npos) << c.locale;
  }
}

// The program on a terminal, blocked on a log that no one writes. It runs in a process
// group of its own under this process, as a shell's job does: the group of a session
// leader would be orphaned, and such a group ignores Ctrl-Z.
class Blocked {
 public:
  // |ignored|: signals the run is started with ignored, as nohup or a scheduler starts it.
  Blocked(const std::string& fifo, const std::string& bulletin, const char* term = "xterm",
          const std::vector<int>& ignored = {}) {
    int slave = -1;
    if (openpty(&master_, &slave, nullptr, nullptr, nullptr) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      signal(SIGPIPE, SIG_DFL);  // as a shell starts a job, whatever this process ignores
      for (int sig : ignored) signal(sig, SIG_IGN);
      for (int fd : {0, 1, 2}) dup2(slave, fd);
      close(slave);
      close(master_);
      setenv("TERM", term, 1);
      setenv("LC_ALL", "C", 1);
      execl(BREVONTA_BIN, BREVONTA_BIN, fifo.c_str(), bulletin.c_str(), nullptr);
      _exit(127);
    }
    close(slave);
  }
  ~Blocked() {
    if (master_ >= 0) close(master_);
  }

  pid_t pid() const { return pid_; }
  const std::string& out() const { return out_; }

  // Reads what the terminal gets until |text| has come (true) or a few seconds pass.
  bool wait_for(const std::string& text) {
    for (int round = 0; round < 100; ++round) {
      if (out_.find(text, seen_) != std::string::npos) {
        seen_ = out_.find(text, seen_) + text.size();
        return true;
      }
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, 100) > 0) {
        char buf[4096];
        const ssize_t n = read(master_, buf, sizeof buf);
        if (n <= 0) return false;
        out_.append(buf, static_cast<std::size_t>(n));
      }
    }
    return false;
  }

  // Waits for the end, reading what is left; returns the wait status.
  int finish() {
    wait_for("\x01never");
    int st = 0;
    waitpid(pid_, &st, 0);
    return st;
  }

 private:
  int master_ = -1;
  pid_t pid_ = -1;
  std::string out_;
  std::size_t seen_ = 0;
};

// Any signal that ends the run while it waits for a log that no one writes: the cursor
// comes back, no colour stays in force, and the program dies of that signal.
TEST(Console, SignalsThatEndTheRunGiveTheCursorBack) {
  ScratchDir dir;
  const std::string fifo = dir.file("slow.log");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // SIGPIPE too when someone sends it: only the one that comes with a write of the
  // run's own is let pass.
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGPIPE}) {
    // Under qemu: qemu writes "qemu: uncaught target signal 3 (Quit) - core dumped" to the
    // terminal after the program's last bytes.
    if (sig == SIGQUIT && emulator().starts_with("qemu")) continue;
    Blocked run(fifo, dir.file("out.ans"));
    ASSERT_TRUE(run.wait_for("\x1B[3G")) << sig;
    kill(run.pid(), sig);
    const int st = run.finish();
    EXPECT_TRUE(WIFSIGNALED(st)) << sig;
    EXPECT_EQ(WTERMSIG(st), sig);
    EXPECT_EQ(run.out().substr(run.out().size() - 11), "\x1B[39m\x1B[?25h") << sig;
  }
}

// Ctrl-Z: the shell gets its cursor back while the run is stopped; once continued the
// cursor is hidden again until the run ends.
TEST(Console, StopShowsTheCursorAndContinueHidesIt) {
  ScratchDir dir;
  const std::string fifo = dir.file("slow.log");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  Blocked run(fifo, dir.file("out.ans"));
  ASSERT_TRUE(run.wait_for("\x1B[3G"));
  kill(run.pid(), SIGTSTP);
  ASSERT_TRUE(run.wait_for("\x1B[39m\x1B[?25h"));
  int st = 0;
  ASSERT_EQ(waitpid(run.pid(), &st, WUNTRACED), run.pid());
  EXPECT_TRUE(WIFSTOPPED(st));
  kill(run.pid(), SIGCONT);
  EXPECT_TRUE(run.wait_for("\x1B[?25l"));
  kill(run.pid(), SIGTERM);
  st = run.finish();
  EXPECT_TRUE(WIFSIGNALED(st));
  EXPECT_EQ(run.out().substr(run.out().size() - 11), "\x1B[39m\x1B[?25h");
}

// The banner as an xterm in the C locale gets it, from its line end to the move onto
// the dot.
const std::string kBannerOnXterm =
    "\r\n\x1B[90m [.] \x1B[39m\x1B[95mbrevonta v3.11\x1B[39m\x1B[37m - \x1B[39m"
    "\x1B[97mMinutes on line, last 4 days \x1B[39m\x1B[3G";

// Becomes the writer of the FIFO that the blocked run reads as its log, once the run has
// opened it, that is once the banner is all written: the run then waits in its first
// read, until the returned descriptor is closed and it reads an empty log.
int writer_once_opened(const std::string& fifo) {
  for (int round = 0; round < 2000; ++round) {
    const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0 || errno != ENXIO) return fd;
    usleep(10000);
  }
  return -1;
}

// A signal that whoever started the run ignored stays ignored: the run goes on to its end,
// and the one signal left to it still ends it.
TEST(Console, SignalsIgnoredAtTheStartStayIgnored) {
  ScratchDir dir;
  const std::string fifo = dir.file("slow.log");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::vector<int> ignored{SIGHUP, SIGINT, SIGTERM, SIGPIPE, SIGTSTP};
  Blocked run(fifo, dir.file("out.ans"), "xterm", ignored);
  const int writer = writer_once_opened(fifo);
  ASSERT_GE(writer, 0);
  for (int sig : ignored) kill(run.pid(), sig);
  int st = 0;
  usleep(100000);
  ASSERT_EQ(waitpid(run.pid(), &st, WNOHANG | WUNTRACED), 0) << "ended or stopped";
  close(writer);
  st = run.finish();
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);

  Blocked other(fifo, dir.file("out.ans"), "xterm", ignored);
  const int other_writer = writer_once_opened(fifo);
  ASSERT_GE(other_writer, 0);
  kill(other.pid(), SIGUSR1);
  st = other.finish();
  close(other_writer);
  ASSERT_TRUE(WIFSIGNALED(st));
  EXPECT_EQ(WTERMSIG(st), SIGUSR1);
}

// While the run was stopped the shell wrote its own lines: once continued, the banner is
// drawn again on a new line with the cursor on its dot, and the mark lands there.
TEST(Console, ContinueDrawsTheBannerAgainForTheMark) {
  ScratchDir dir;
  const std::string fifo = dir.file("slow.log");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  Blocked run(fifo, dir.file("out.ans"));
  ASSERT_TRUE(run.wait_for(kBannerOnXterm));
  const int writer = writer_once_opened(fifo);
  ASSERT_GE(writer, 0);
  for (int stop = 0; stop < 2; ++stop) {
    kill(run.pid(), SIGTSTP);
    int st = 0;
    ASSERT_EQ(waitpid(run.pid(), &st, WUNTRACED), run.pid());
    ASSERT_TRUE(WIFSTOPPED(st));
    ASSERT_TRUE(run.wait_for("\x1B[39m\x1B[?25h"));
    kill(run.pid(), SIGCONT);
    ASSERT_TRUE(run.wait_for("\x1B[?25l" + kBannerOnXterm)) << stop;
  }
  close(writer);
  const int st = run.finish();
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
  // Right after the banner drawn again: the green mark, then the cursor back.
  const std::string tail = "\x1B[?25l" + kBannerOnXterm + "\x1B[32m#\x1B[39m\r\n\x1B[?25h";
  ASSERT_GE(run.out().size(), tail.size());
  EXPECT_EQ(run.out().substr(run.out().size() - tail.size()), tail);
  EXPECT_EQ(read_file(dir.file("out.ans")), clear_bulletin());
}

// A terminal that takes no escape sequences gets nothing from a stop: its one line is
// written whole at the end.
TEST(Console, StopOnADumbTerminalWritesNothing) {
  ScratchDir dir;
  const std::string fifo = dir.file("slow.log");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  Blocked run(fifo, dir.file("out.ans"), "dumb");
  const int writer = writer_once_opened(fifo);
  ASSERT_GE(writer, 0);
  kill(run.pid(), SIGTSTP);
  int st = 0;
  ASSERT_EQ(waitpid(run.pid(), &st, WUNTRACED), run.pid());
  ASSERT_TRUE(WIFSTOPPED(st));
  kill(run.pid(), SIGCONT);
  close(writer);
  st = run.finish();
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
  EXPECT_EQ(run.out(), "\r\n [#] brevonta v3.11 - Minutes on line, last 4 days \r\n");
}

// A C library with no converter for any character set (a shim whose iconv_open fails)
// and no locales or gconv modules to load: on a UTF-8 terminal the banner and a CON
// bulletin still come out as Unicode, the bulletin byte for byte as this process's own
// converter makes it.
TEST(Console, NoSystemConverterStillGivesTheGlyphs) {
  ScratchDir dir;
  write_file(dir.file("board.log"), "");
  std::filesystem::create_directory(dir.file("none"));
  std::vector<std::string> env{"TERM=xterm",
                               "LC_ALL=C.UTF-8",
                               "NO_COLOR=1",
                               "GCONV_PATH=" + dir.file("none"),
                               "LOCPATH=" + dir.file("none"),
                               "ASAN_OPTIONS=verify_asan_link_order=0"};
  // Under qemu-user the target's loader cannot open the shim (it says so on the terminal);
  // the empty folders alone stand for a system without converters there.
  if (!emulator().starts_with("qemu"))
    env.push_back(std::string("LD_PRELOAD=") + BREVONTA_ICONV_FAILS);
  const RunResult banner =
      run_on_terminal(BREVONTA_BIN, {dir.file("board.log"), dir.file("out.ans")}, terminal(env));
  EXPECT_EQ(banner.status, 0);
  EXPECT_EQ(banner.out,
            "\x1B[?25l\r\n [\u00B7] brevonta v3.11 - Minutes on line, last 4 days \x1B[3G\u25A0\r\n"
            "\x1B[?25h");

  std::string bulletin = read_file(dir.file("out.ans"));
  const iconv_t cd = iconv_open("UTF-8", "CP437");
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    const char* why = "no converter from CP437 in this process either, to make the expectation";
    if (std::getenv("CI") != nullptr) FAIL() << why;
    GTEST_SKIP() << why;
  }
  std::string expected(bulletin.size() * 3, '\0');
  char* in = bulletin.data();
  char* out = expected.data();
  std::size_t in_left = bulletin.size(), out_left = expected.size();
  ASSERT_NE(iconv(cd, &in, &in_left, &out, &out_left), static_cast<std::size_t>(-1));
  iconv_close(cd);
  expected.resize(expected.size() - out_left);
  // The terminal turns each line feed into CR LF.
  std::string shown;
  for (char c : expected) shown += c == '\n' ? std::string("\r\n") : std::string(1, c);
  const RunResult con =
      run_on_terminal(BREVONTA_BIN, {dir.file("board.log"), "CON"}, terminal(env));
  EXPECT_EQ(con.status, 0);
  EXPECT_EQ(con.out, "\x1B[?25l" + shown + "\x1B[?25h");
}

// Runs brevonta with standard output a pipe whose reader has already gone; returns the
// status, with standard error in |err|.
int run_with_reader_gone(const std::vector<std::string>& args, std::string& err) {
  int out[2], errors[2];
  if (pipe(out) != 0 || pipe(errors) != 0) return -1;
  close(out[0]);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(errors[1], 2);
    close(out[1]);
    close(errors[0]);
    close(errors[1]);
    signal(SIGPIPE, SIG_DFL);
    std::vector<char*> argv{const_cast<char*>(BREVONTA_BIN)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    setenv("LC_ALL", "C", 1);
    execv(BREVONTA_BIN, argv.data());
    _exit(127);
  }
  close(out[1]);
  close(errors[1]);
  char buf[4096];
  for (ssize_t n; (n = read(errors[0], buf, sizeof buf)) > 0;) err.append(buf, n);
  close(errors[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// Standard output a pipe that no one reads any more: the banner and the marks are lost,
// the run is not. Its status is the bulletin's; CON, whose output is the bulletin, fails.
TEST(Console, ReaderGoneCostsOnlyTheConsole) {
  ScratchDir dir;
  write_file(dir.file("board.log"), "");
  const std::string clear = clear_bulletin();
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {{dir.file("board.log"), dir.file("out.ans")}, 0, ""},
      {{dir.file("missing.log"), dir.file("none.ans")},
       1,
       "ERROR: file \"" + dir.file("missing.log") +
           "\" doesn't feel like being opened for \"rt\" at the moment.\n"},
      {{}, 10, ""},
      {{dir.file("board.log"), "con"},
       1,
       "ERROR: file \"con\" could not be written: Broken pipe.\n"},
  };
  for (const auto& c : cases) {
    std::string err;
    EXPECT_EQ(run_with_reader_gone(c.args, err), c.status) << err;
    EXPECT_EQ(err, c.err);
  }
  EXPECT_EQ(read_file(dir.file("out.ans")), clear);
  EXPECT_FALSE(file_exists(dir.file("none.ans")));
}

// Each write to a terminal fails in turn (EIO, as on a terminal hung up): the run still
// writes the whole bulletin with status 0, and sends nothing more to the terminal.
TEST(Console, FailedConsoleWriteEndsTheConsoleOnly) {
  if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "needs strace";
  ScratchDir dir;
  write_file(dir.file("board.log"), "");
  const std::string clear = clear_bulletin();
  const RunOptions o = terminal({"TERM=xterm", "LC_ALL=C.UTF-8", "ASAN_OPTIONS=detect_leaks=0"});
  const std::vector<std::string> run = {BREVONTA_BIN, dir.file("board.log"), dir.file("out.ans")};
  // The places of the writes to the terminal among all writes, in a clean run.
  auto terminal_writes = [&](const std::vector<std::string>& inject, int& status) {
    std::vector<std::string> args = {"-f", "-qq",        "-y", "-o", dir.file("trace"),
                                     "-e", "trace=write"};
    args.insert(args.end(), inject.begin(), inject.end());
    args.insert(args.end(), run.begin(), run.end());
    status = run_on_terminal("/usr/bin/strace", args, o).status;
    std::vector<std::pair<int, std::string>> writes;
    for (const TracedCall& c : read_trace(dir.file("trace"))) {
      if (c.call.rfind("write(1</dev/pts/", 0) == 0) writes.emplace_back(c.place, c.call);
    }
    return writes;
  };
  int status = -1;
  const auto clean = terminal_writes({}, status);
  ASSERT_EQ(status, 0);
  ASSERT_GE(clean.size(), 2u);
  for (const auto& [when, line] : clean) {
    unlink(dir.file("out.ans").c_str());
    const auto writes =
        terminal_writes({"-e", "inject=write:error=EIO:when=" + std::to_string(when)}, status);
    EXPECT_EQ(status, 0) << line;
    EXPECT_EQ(read_file(dir.file("out.ans")), clear) << line;
    // The writes before it as in the clean run, the failed one, and none after it.
    ASSERT_FALSE(writes.empty()) << line;
    EXPECT_NE(writes.back().second.find("(INJECTED)"), std::string::npos)
        << "written after the failed " << line << ": " << writes.back().second;
  }
}

// A write of the bulletin to a UTF-8 terminal that fails is reported with its own reason.
TEST(Console, FailedWriteOfConShowsItsOwnReason) {
  if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "needs strace";
  ScratchDir dir;
  write_file(dir.file("board.log"), "");
  const RunOptions o = terminal({"TERM=xterm", "LC_ALL=C.UTF-8", "ASAN_OPTIONS=detect_leaks=0"});
  const std::vector<std::string> run = {BREVONTA_BIN, dir.file("board.log"), "CON"};
  // Which write is the first to the terminal (a sanitizer's runtime makes some of its own).
  std::vector<std::string> args = {"-f", "-qq", "-y", "-o", dir.file("trace"), "-e", "trace=write"};
  args.insert(args.end(), run.begin(), run.end());
  ASSERT_EQ(run_on_terminal("/usr/bin/strace", args, o).status, 0);
  int when = 0;
  for (const TracedCall& c : read_trace(dir.file("trace"))) {
    if (when == 0 && c.call.rfind("write(1<", 0) == 0) when = c.place;
  }
  ASSERT_GT(when, 0);
  args = {"-f", "-qq",         "-o", "/dev/null",
          "-e", "trace=write", "-e", "inject=write:error=EIO:when=" + std::to_string(when)};
  args.insert(args.end(), run.begin(), run.end());
  const RunResult r = run_on_terminal("/usr/bin/strace", args, o);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("ERROR: file \"CON\" could not be written: Input/output error."),
            std::string::npos)
      << r.out;
}

}  // namespace
