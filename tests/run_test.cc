// The built program end to end, on pipes: what a script or the nightly scheduler sees.
#include <gtest/gtest.h>

#include <string>

#include "log/datekey.h"
#include "test_util.h"

namespace {

// Plain ASCII stand-ins, as in any locale that is not UTF-8.
const RunOptions kPlain{{"LC_ALL=C"}, {}, "", false, ""};

TEST(Run, UsageWithFewerThanTwoArguments) {
  const std::string usage = kBanner +
                            "\n\nusage: brevonta <bbbs logfile> <bulletin>\n\n"
                            "brevonta creates a graphical bulletin based on your system's usage.\n";
  for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{"some.log"}}) {
    const RunResult r = run_brevonta(args, kPlain);
    EXPECT_EQ(r.status, 10);
    EXPECT_EQ(r.out, usage);
    EXPECT_EQ(r.err, "");
  }
}

// --version alone shows the version and nothing else; "/?" is the usage, as any one
// argument is, and "--version" with another argument is a log's name.
TEST(Run, VersionAlone) {
  const RunResult version = run_brevonta({"--version"}, kPlain);
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "brevonta v3.11\n");
  EXPECT_EQ(version.err, "");
  for (const char* other : {"/?", "--Version", "-v"}) {
    const RunResult r = run_brevonta({other}, kPlain);
    EXPECT_EQ(r.status, 10) << other;
    EXPECT_TRUE(r.out.starts_with(kBanner + "\n\nusage: ")) << r.out;
  }
  ScratchDir dir;
  const RunResult log = run_brevonta({"--version", dir.file("out.ans")}, kPlain);
  EXPECT_EQ(log.status, 1);
  EXPECT_EQ(log.err,
            "ERROR: file \"--version\" doesn't feel like being opened for \"rt\" at the moment.\n");
}

TEST(Run, MissingLog) {
  ScratchDir dir;
  const RunResult r = run_brevonta({dir.file("missing.log"), dir.file("out.ans")}, kPlain);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, kBanner + "\n\n");
  EXPECT_EQ(r.err, "ERROR: file \"" + dir.file("missing.log") +
                       "\" doesn't feel like being opened for \"rt\" at the moment.\n");
  EXPECT_FALSE(file_exists(dir.file("out.ans")));
}

TEST(Run, SuccessWritesTheBulletin) {
  ScratchDir dir;
  write_file(dir.file("board.log"), "");
  const RunResult r =
      run_brevonta({dir.file("board.log"), dir.file("out.ans"), "extra", "more"}, kPlain);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kBanner + "\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_file(dir.file("out.ans")), clear_bulletin());
}

// A log of calls on the days before today, the way the board writes it. Each of the
// four days has a call from 10:00 and one from 23:00 to 23:05; the 10:00 calls last
// 9, 4, 2 and 0 minutes, so minute 10:00 is used on four days, 10:01-10:02 on three,
// 10:03-10:04 on two and 10:05-10:09 on one. Earlier days and today show nothing.
std::string log_before(const Date& today) {
  std::string log;
  auto date_line = [&](int offset) {
    char key[kDateKeySize];
    format_date(add_days(today, offset), key);
    return std::string("  ---------- ") + key + " ----------\r\n";
  };
  for (int offset = -12; offset <= -5; ++offset) {
    log += "00:00" + date_line(offset);
    log += "15:00  Login: Early Caller\r\n15:30  * Messages dumped: 1\r\n";
  }
  const char* ends[] = {"10:09", "10:04", "10:02", "10:00"};
  for (int d = 0; d < 4; ++d) {
    if (d == 0) {
      log += "10:00" + date_line(-4);  // the window's first call begins at this line
    } else {
      log += "00:00" + date_line(-4 + d) + "10:00  Login: Jane Doe\r\n";
    }
    log += std::string(ends[d]) + "  * Messages dumped: 4\r\n" + ends[d] + "  Logoff\r\n";
    log += "23:00  Login: Night Owl\r\n23:05  * Messages dumped: 0\r\n";
  }
  log += "00:00" + date_line(0) + "01:00  Login: Today\r\n01:30  * Messages dumped: 1\r\n";
  return log;
}

TEST(Run, ShowsTheFourDaysBeforeToday) {
  ScratchDir dir;
  RunResult r;
  // Should the date change while the test runs, the log is written again for the new day.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const Date today = local_today();
    write_file(dir.file("board.log"), log_before(today));
    r = run_brevonta({dir.file("board.log"), dir.file("out.ans")}, kPlain);
    const Date after = local_today();
    if (after.day == today.day) break;
  }
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string b = read_file(dir.file("out.ans"));
  ASSERT_EQ(b.size(), 2963u);
  EXPECT_EQ(shades_of_hour(b, 10),
            "\xDB\xB2\xB2\xB1\xB1\xB0\xB0\xB0\xB0\xB0" + std::string(50, '\xFA'));
  EXPECT_EQ(shades_of_hour(b, 23), std::string(6, '\xDB') + std::string(54, '\xFA'));
  EXPECT_EQ(shades_of_hour(b, 1), std::string(60, '\xFA'));   // today's call
  EXPECT_EQ(shades_of_hour(b, 15), std::string(60, '\xFA'));  // days before the window
}

}  // namespace
