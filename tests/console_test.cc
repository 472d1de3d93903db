// The console on a real pseudo-terminal: escape sequences only where a terminal that
// understands them listens, the marks where they belong, and the cursor given back.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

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

// Stopped while it waits for a log that no one writes, the program gives the cursor back
// and leaves no colour in force before it dies of the signal.
TEST(Console, InterruptGivesTheCursorBack) {
  ScratchDir dir;
  const std::string fifo = dir.file("slow.log");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (int sig : {SIGINT, SIGTERM}) {
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      setenv("TERM", "xterm", 1);
      setenv("LC_ALL", "C", 1);
      execl(BREVONTA_BIN, BREVONTA_BIN, fifo.c_str(), dir.file("out.ans").c_str(), nullptr);
      _exit(127);
    }
    std::string out;
    bool sent = false;
    for (int round = 0; round < 600; ++round) {
      pollfd p{master, POLLIN, 0};
      if (poll(&p, 1, 100) > 0) {
        char buf[4096];
        ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
      }
      if (!sent && out.find("\x1B[3G") != std::string::npos) {
        kill(pid, sig);
        sent = true;
      }
    }
    close(master);
    int st = 0;
    waitpid(pid, &st, 0);
    ASSERT_TRUE(sent) << out;
    EXPECT_TRUE(WIFSIGNALED(st));
    EXPECT_EQ(WTERMSIG(st), sig);
    EXPECT_EQ(out.substr(out.size() - 11), "\x1B[39m\x1B[?25h");
  }
}

}  // namespace
