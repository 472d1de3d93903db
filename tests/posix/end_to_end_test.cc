// The built program end to end where a case needs what POSIX systems have: the locale,
// names that are bytes, a file named con, /dev/stdin, /dev/full, FIFOs, symbolic links
// and sh.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "test_util.h"

namespace {

// Plain ASCII stand-ins, as in any locale that is not UTF-8.
const RunOptions kPlain{{"LC_ALL=C"}, {}, "", false, ""};

TEST(Run, BannerGlyphsInUtf8Locale) {
  const RunResult r = run_brevonta({}, {{"LC_ALL=C.UTF-8"}, {}, "", false, ""});
  EXPECT_EQ(r.status, 10);
  EXPECT_EQ(r.out.substr(0, 7), "\n [\u25A0]");
}

TEST(Run, BulletinCannotBeCreated) {
  ScratchDir dir;
  write_file(dir.file("board.log"), "10:00  Login: x\n");
  const RunResult r = run_brevonta({"board.log", "no-such-dir/usage\x84-1.ans"},
                                   {{"LC_ALL=C"}, {}, "", false, dir.path()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, kBanner + "\n\n");
  // Letters a-z in upper case; the code-page letter 0x84, digits and punctuation as typed.
  EXPECT_EQ(r.err,
            "ERROR: file \"NO-SUCH-DIR/USAGE\x84-1.ANS\" doesn't feel like being opened for \"wt\" "
            "at the moment.\n");
}

TEST(Run, ConsoleNameInAnyCaseWritesToStandardOutput) {
  ScratchDir dir;
  write_file(dir.file("board.log"), "");
  write_file(dir.file("con"), "not the console");
  const std::string expected = clear_bulletin();
  for (const char* name : {"CON", "con", "Con", "cOn"}) {
    const RunResult r =
        run_brevonta({dir.file("board.log"), name}, {{}, {}, "", false, dir.path()});
    EXPECT_EQ(r.status, 0) << name;
    EXPECT_EQ(r.out, expected) << name;  // the bulletin's bytes and nothing else
    EXPECT_EQ(r.err, "") << name;
  }
  EXPECT_EQ(read_file(dir.file("con")), "not the console");
  EXPECT_EQ(read_file(dir.file("board.log")), "");
  for (const char* name : {"CON.TXT", "CONSOLE", "co", "xCON", "./con"}) {
    const RunResult r =
        run_brevonta({dir.file("board.log"), name}, {{"LC_ALL=C"}, {}, "", false, dir.path()});
    EXPECT_EQ(r.status, 0) << name;
    EXPECT_EQ(r.out, kBanner + "\n") << name;
    EXPECT_EQ(read_file(dir.file(name)), expected) << name;
  }
}

// Logs that cannot be rewound are read from where they stand: nothing was read before.
// A bulletin that is standard output is the console's, as CON is: named /dev/stdout or
// /dev/fd/1, or as the same file by another name, redirected to a file or a pipe, it
// gives exactly the bytes that a bulletin file gets, with no banner and no mark.
TEST(Run, ABulletinThatIsStandardOutputIsTheConsole) {
  ScratchDir dir;
  write_file(dir.file("board.log"), "10:00  ----- " + window_key() +
                                        " -----\r\n10:20  Login: Jane Doe\r\n10:40  * Messages "
                                        "dumped: 1\r\n");
  const RunResult made = run_brevonta({dir.file("board.log"), dir.file("usage.ans")}, kPlain);
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string bulletin = read_file(dir.file("usage.ans"));
  ASSERT_NE(bulletin, clear_bulletin());
  ASSERT_EQ(link(dir.file("usage.ans").c_str(), dir.file("other-name.ans").c_str()), 0);
  const std::string run =
      std::string("exec '") + BREVONTA_BIN + "' '" + dir.file("board.log") + "' ";
  const std::string out = dir.file("out.ans");
  const struct {
    std::string command;
    std::string file;  // where the bytes land; "" for the pipe's reader, cat
  } cases[] = {
      {run + "/dev/stdout > '" + out + "'", out},
      {run + "/dev/fd/1 > '" + out + "'", out},
      {run + "'" + dir.file("other-name.ans") + "' > '" + dir.file("usage.ans") + "'",
       dir.file("usage.ans")},
      {"(" + run + "/dev/stdout) | cat", ""},
      {"(" + run + "/dev/fd/1) | cat", ""},
  };
  for (const auto& c : cases) {
    const RunResult r = run_program("/bin/sh", {"-c", c.command}, kPlain);
    EXPECT_EQ(r.status, 0) << c.command << ": " << r.err;
    EXPECT_EQ(r.err, "") << c.command;
    EXPECT_EQ(c.file.empty() ? r.out : read_file(c.file), bulletin) << c.command;
  }
}

TEST(BadInput, LogsThatCannotBeRewound) {
  const std::string log = "10:00  some line\n";  // no key: the last line gives 10:00-10:00
  {
    RunOptions o = kPlain;
    o.stdin_data = log;
    o.stdin_from_data = true;
    ScratchDir dir;
    const RunResult r = run_brevonta({"/dev/stdin", dir.file("out.ans")}, o);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(shades_of_hour(read_file(dir.file("out.ans")), 10), "\xB0" + std::string(59, '\xFA'));
  }
  {
    ScratchDir dir;
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    std::thread writer([&] {
      const int fd = open(dir.file("fifo").c_str(), O_WRONLY);
      if (fd >= 0) {
        ssize_t ignored = write(fd, log.data(), log.size());
        (void)ignored;
        close(fd);
      }
    });
    const RunResult r = run_brevonta({dir.file("fifo"), dir.file("out.ans")}, kPlain);
    writer.join();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(shades_of_hour(read_file(dir.file("out.ans")), 10), "\xB0" + std::string(59, '\xFA'));
  }
  {
    ScratchDir dir;
    const RunResult r = run_brevonta({"/dev/null", dir.file("out.ans")}, kPlain);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(dir.file("out.ans")), clear_bulletin());
  }
}

TEST(BadInput, ConsoleToAFullDevice) {
  ScratchDir dir;
  write_file(dir.file("board.log"), "");
  // Standard output on /dev/full: the write fails, and the status says so.
  const std::string cmd =
      std::string("exec ") + BREVONTA_BIN + " '" + dir.file("board.log") + "' CON > /dev/full";
  const RunResult r = run_program("/bin/sh", {"-c", cmd}, kPlain);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "ERROR: file \"CON\" could not be written: No space left on device.\n");
}

TEST(BadInput, BulletinTargetsOnPosixSystems) {
  const BulletinCase cases[] = {
      {"a full device", "/dev/full", 1,
       "ERROR: file \"/dev/full\" could not be written: No space left on device.\n"},
      {"the log through a symbolic link", "symlink.ans", 1,
       "ERROR: file \"symlink.ans\" is the log itself; it is left as it was, and no bulletin is "
       "written.\n"},
      {"a name with blanks and non-ASCII bytes", "usage of the board \xC3\xA4\x84.ans", 0, ""},
  };
  const std::string log = "10:00  Login: Jane Doe\r\n10:30  * Messages dumped: 1\r\n";
  for (const auto& c : cases) {
    ScratchDir dir;
    write_file(dir.file("board.log"), log);
    ASSERT_EQ(symlink("board.log", dir.file("symlink.ans").c_str()), 0);
    expect_bulletin_case(c, dir, log, kPlain);
  }
}

}  // namespace
