// Hostile input end to end: whatever the log holds and wherever the bulletin is to go,
// the program ends with the status it should, says why, and never harms the log.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>

#include "test_util.h"

namespace {

// The C locale keeps the console marks ASCII: DirectoryAsLog expects "[#]", where a UTF-8 locale
// would put a square glyph.
const RunOptions kPlain{{"LC_ALL=C"}, {}, "", false, ""};

// The standard fixes what mt19937 yields for a seed, so a failing case comes back with the same
// bytes on every run. Each byte is the low eight bits of one draw, so line feeds, CRs and zeros
// can turn up anywhere.
std::string noise(std::size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(size, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

struct LogCase {
  const char* name;
  std::string log;
};

TEST(BadInput, AnyLogGivesAWholeBulletin) {
  // The Ctrl-Z stands in a literal of its own because a hex escape takes in all hex digits that
  // follow: "\x1A10" would be one escape. The zero bytes are built by count, since a plain literal
  // would end at its first zero. The 1000 CRs are all dropped, so that log delivers no piece at
  // all.
  const LogCase cases[] = {
      {"empty", ""},
      {"Ctrl-Z first",
       "\x1A"
       "10:00  Login: x\r\n10:30  * Messages dumped: 1\r\n"},
      {"one line of several megabytes", std::string(5 << 20, 'x') + "\r\n10:00  Login: x\r\n"},
      {"binary noise", noise(3 << 20, 7)},
      {"zero bytes everywhere", std::string(1 << 20, '\0')},
      {"times off every scale", "99999:99999  " + window_key() +
                                    "\n-1:-1  * Messages dumped: 1\n24:60  Login: x\n"
                                    "23:59  * Messages dumped: 2\n-32768:32767  Login: y\n::::\n"},
      {"no line end anywhere", std::string(1000, '\r')},
  };
  for (const auto& c : cases) {
    // A fresh folder for each case, so that no bulletin of an earlier one can pass the size check.
    ScratchDir dir;
    write_file(dir.file("board.log"), c.log);
    const RunResult r = run_brevonta({dir.file("board.log"), dir.file("out.ans")}, kPlain);
    EXPECT_EQ(r.status, 0) << c.name;
    EXPECT_EQ(r.err, "") << c.name;
    // The size does not depend on what the log holds, so one number serves every case.
    EXPECT_EQ(read_file(dir.file("out.ans")).size(), 2963u) << c.name;
    EXPECT_EQ(read_file(dir.file("board.log")), c.log) << c.name;
  }
}

// A key on the log's last line, without a line end, is not recognised; the line still
// gives the time read twice, 10:00 and 10:00, which marks that one minute.
TEST(BadInput, KeyAtTheVeryEndWithoutLineEnd) {
  ScratchDir dir;
  write_file(dir.file("board.log"), "09:00  Login: x\r\n10:00  " + window_key());
  const RunResult r = run_brevonta({dir.file("board.log"), dir.file("out.ans")}, kPlain);
  ASSERT_EQ(r.status, 0);
  // One light shade for 10:00 and 59 dots for 10:01 to 10:59 make up the hour's 60 minutes.
  EXPECT_EQ(shades_of_hour(read_file(dir.file("out.ans")), 10), "\xB0" + std::string(59, '\xFA'));
}

TEST(BadInput, DirectoryAsLog) {
  ScratchDir dir;
  std::filesystem::create_directory(to_path(dir.file("logs")));
  const RunResult r = run_brevonta({dir.file("logs"), dir.file("out.ans")}, kPlain);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "\n [#] brevonta v3.11 - Minutes on line, last 4 days \n\n");
  EXPECT_EQ(r.err, "ERROR: file \"" + dir.file("logs") + "\" could not be read: Is a directory.\n");
  EXPECT_FALSE(file_exists(dir.file("out.ans")));
}

// Opening the bulletin for writing before the log has proved readable would empty the old one, and
// this would fail.
TEST(BadInput, DirectoryAsLogLeavesAnOldBulletin) {
  ScratchDir dir;
  std::filesystem::create_directory(to_path(dir.file("logs")));
  write_file(dir.file("out.ans"), "yesterday's bulletin");
  EXPECT_EQ(run_brevonta({dir.file("logs"), dir.file("out.ans")}, kPlain).status, 1);
  EXPECT_EQ(read_file(dir.file("out.ans")), "yesterday's bulletin");
}

TEST(BadInput, BulletinTargets) {
  // 656 characters in all, yet no part is longer than 254, within the 255 that common file systems
  // allow for one name.
  const std::string long_name =
      std::string(200, 'b') + "/" + std::string(200, 'c') + "/" + std::string(250, 'd') + ".ans";
  // A failed open shows the name in upper case, the refusal to overwrite the log shows it as
  // given. The hard link shares no part of the log's name, so comparing paths could not catch it.
  const BulletinCase cases[] = {
      {"in a missing folder", "missing/out.ans", 1,
       "ERROR: file \"MISSING/OUT.ANS\" doesn't feel like being opened for \"wt\" at the "
       "moment.\n"},
      {"a folder", "folder", 1,
       "ERROR: file \"FOLDER\" doesn't feel like being opened for \"wt\" at the moment.\n"},
      {"the log itself", "board.log", 1,
       "ERROR: file \"board.log\" is the log itself; it is left as it was, and no bulletin is "
       "written.\n"},
      {"the log as ./name", "./board.log", 1,
       "ERROR: file \"./board.log\" is the log itself; it is left as it was, and no bulletin is "
       "written.\n"},
      {"the log through a hard link", "hardlink.ans", 1,
       "ERROR: file \"hardlink.ans\" is the log itself; it is left as it was, and no bulletin is "
       "written.\n"},
      {"a name of several hundred characters", long_name, 0, ""},
  };
  const std::string log = "10:00  Login: Jane Doe\r\n10:30  * Messages dumped: 1\r\n";
  for (const auto& c : cases) {
    ScratchDir dir;
    write_file(dir.file("board.log"), log);
    std::filesystem::create_directory(to_path(dir.file("folder")));
    // create_directory makes one level only, so the outer folder has to come before the inner one.
    std::filesystem::create_directory(to_path(dir.file(std::string(200, 'b'))));
    std::filesystem::create_directory(
        to_path(dir.file(std::string(200, 'b') + "/" + std::string(200, 'c'))));
    std::filesystem::create_hard_link(to_path(dir.file("board.log")),
                                      to_path(dir.file("hardlink.ans")));
    expect_bulletin_case(c, dir, log, kPlain);
  }
}

// As second argument "con" sends the bulletin to the console; in third place it must not, so the
// bulletin still lands in out.ans.
TEST(BadInput, ExtraArgumentsAreIgnored) {
  ScratchDir dir;
  write_file(dir.file("board.log"), "");
  const RunResult r = run_brevonta(
      {dir.file("board.log"), dir.file("out.ans"), "con", dir.file("third"), "-x"}, kPlain);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_file(dir.file("out.ans")).size(), 2963u);
  EXPECT_FALSE(file_exists(dir.file("third")));
}

}  // namespace
