/*
 * Checks how the hour and minute are read from a log line, and how a whole log becomes a grid of
 * used minutes over four days. Small builders put a log together line by line, scan_text runs the
 * scan over it for a given today, and marked_ranges turns the grid into strings such as "d0
 * 10:58-11:02" that are compared with the expected ones. The date in day() must stay four days
 * before kToday, or the scan would not find its window in most of these logs.
 */
#include "log/scanner.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "reference_reader.h"
#include "test_util.h"

namespace {

using Ranges = std::vector<std::string>;
using namespace std::string_literals;

// 10 March 1994: the window starts on "6th March, 1994".
constexpr Date kToday{.year = 1994, .month = 3, .day = 10};

// Through the plain reader: that the fast readers give the same lines is the
// differential tests' part.
UsageGrid scan_text(const std::string& log, const Date& today = kToday) {
  UsageGrid grid;
  // 0x55 is neither 0 nor 1, so a byte the scan leaves alone can be told from one it wrote.
  std::memset(&grid, 0x55, sizeof grid);  // the scan must clear whatever was there
  ReferenceReader reader(log);
  scan_log(reader, today, grid);
  return grid;
}

// Carries the key that opens the window, and also begins the first call: day("10:58") and then
// closing("11:02") mark 10:58-11:02 with no login between them.
std::string day(const char* time) {
  return std::string(time) + "  ----- Sunday 6th March, 1994 -----\n";
}
// Ends the open call. Its own minute is still marked, so a call from 10:58 to 10:58 marks one
// minute.
std::string closing(const char* time) {
  return std::string(time) + "  * Messages dumped: 3\n";
}
// Begins a call, unless one is already open: after logins at 10:10 and 10:20, a closing line at
// 10:30 gives 10:10-10:30.
std::string login(const char* time) {
  return std::string(time) + "  Login: Jane Doe from Turku\n";
}
// Neither begins nor ends a call. Its time counts when it is the log's last line, where a call
// still open is marked up to it.
std::string other(const char* time) {
  return std::string(time) + "  Read 12 messages\n";
}

// A line that already ends in CR LF gets a second CR, which must make no difference either, as CR
// bytes are dropped wherever they stand.
std::string with_crlf(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// The fields are 16 bits wide because larger numbers are expected to wrap: 99999 - 2 * 65536 =
// -31073, and -32769 + 65536 = 32767.
struct TimeCase {
  const char* line;
  std::int16_t hour, minute;
};

TEST(ReadTime, Fields) {
  // Colons before the first number are skipped, a field without a number reads as 0, and whatever
  // follows the second field is ignored, as the seconds in "10:58:07".
  const TimeCase cases[] = {
      {"10:58 x", 10, 58},     {"10: 58 x", 10, 58},
      {"12 x", 12, 0},         {"::10:58 x", 10, 58},
      {"-5:30 x", -5, 30},     {"99999:3 x", -31073, 3},
      {"no colon here", 0, 0}, {"", 0, 0},
      {":::", 0, 0},           {"10:58\n", 10, 58},
      {"  9:05 x", 9, 5},      {"x:30 y", 0, 30},
      {"+7:-08 x", 7, -8},     {"10:   \n", 10, 0},
      {"65536:65537", 0, 1},   {"-32769:x", 32767, 0},
      {"10:58:07 x", 10, 58},  {"\t10:\t58 x", 10, 58},
  };
  for (const auto& c : cases) {
    // No row expects 99, so a field that read_time fails to set shows up as a mismatch.
    std::int16_t hour = 99, minute = 99;
    read_time(c.line, hour, minute);
    EXPECT_EQ(hour, c.hour) << '"' << c.line << '"';
    EXPECT_EQ(minute, c.minute) << '"' << c.line << '"';
  }
}

// A line's text ends at a zero byte, and nothing of the line is changed.
TEST(ReadTime, ZeroByteEndsTheText) {
  // The length is given because the constructor would otherwise stop at the zero byte. The 8
  // behind it must not be read: the minute is 5, not 58.
  const std::string line(
      "10:5\0"
      "8 x",
      7);
  std::int16_t hour = 99, minute = 99;
  read_time(line, hour, minute);
  EXPECT_EQ(hour, 10);
  EXPECT_EQ(minute, 5);
  EXPECT_EQ(line, std::string("10:5\0"
                              "8 x",
                              7));
}

// Each range names the day, counted from 0 at the window's start, then its first and last marked
// minute, both included. An empty list means that nothing is marked.
struct ScanCase {
  const char* name;
  std::string log;
  Ranges expected;
};

// The day turns when an hour is less than the one before it: 21:40 to 08:05 turns it, but 08:10 to
// 08:05 does not. The grid holds days d0 to d3, so a fourth turn ends the scan; a call that
// crosses that midnight keeps its minutes up to 23:59.
std::vector<ScanCase> scan_cases() {
  // 7 characters and 192 make exactly one piece, so the next piece starts with "12:34" and gives
  // the time. With 185 instead, 7 characters of the key still fit, and it is split into "6th Mar"
  // and "ch, 1994".
  const std::string long_piece = "09:00  " + std::string(192, 'x');  // 199 characters
  return {
      {"call of five minutes", day("10:58") + closing("11:02"), {"d0 10:58-11:02"}},
      {"call of one minute", day("10:58") + closing("10:58"), {"d0 10:58-10:58"}},
      {"end before start in one hour marks nothing and turns no day",
       day("10:58") + closing("10:20") + login("10:30") + closing("10:35"),
       {"d0 10:30-10:35"}},
      {"call over several hours", day("08:30") + closing("11:05"), {"d0 08:30-11:05"}},
      {"call over midnight, and the next at 00:30 on the same new day",
       day("23:50") + closing("00:10") + login("00:30") + closing("00:40"),
       {"d0 23:50-23:59", "d1 00:00-00:10", "d1 00:30-00:40"}},
      {"days turn by the hour alone",
       day("21:00") + closing("21:40") + login("08:05") + closing("08:10") + login("08:05") +
           closing("08:20"),
       {"d0 21:00-21:40", "d1 08:05-08:20"}},
      {"overlapping calls count once",
       day("10:00") + closing("10:30") + login("10:20") + closing("10:40"),
       {"d0 10:00-10:40"}},
      {"key missing: the last line is read twice", login("10:15") + closing("10:20"), {}},
      {"key missing, last line at minute 0", login("10:15") + other("10:00"), {"d0 10:00-10:00"}},
      {"call still open at the end",
       day("10:00") + closing("10:05") + login("11:00") + other("11:30"),
       {"d0 10:00-10:05", "d0 11:00-11:30"}},
      {"call whose start is the last line",
       day("10:00") + closing("10:05") + login("11:07"),
       {"d0 10:00-10:05"}},
      {"closing line last, without a line end",
       day("10:00") + "10:07  * Messages dumped: 2",
       {"d0 10:00-10:07"}},
      {"a line with both texts does not close its call",
       day("10:00") + closing("10:05") + "10:10  Login: Jane  * Messages dumped: 1\n" +
           other("10:20") + closing("10:30"),
       {"d0 10:00-10:05", "d0 10:10-10:30"}},
      {"a second login before the closing line starts nothing",
       day("10:00") + closing("10:05") + login("10:10") + login("10:20") + closing("10:30"),
       {"d0 10:00-10:05", "d0 10:10-10:30"}},
      {"a long line is read in pieces of 199",
       long_piece + "12:34 6th March, 1994\n" + closing("12:40"),
       {"d0 12:34-12:40"}},
      {"a key cut by the 199 boundary is not found",
       "09:00  " + std::string(185, 'x') + "6th March, 1994\n" + login("10:00") + other("10:30"),
       {}},
      {"CR bytes are dropped wherever they stand",
       "10:5\r8  Sunday 6th Ma\rrch, 1994\r\n\r" + closing("11:02"),
       {"d0 10:58-11:02"}},
      {"a zero byte ends a line's text",
       "10:00  \0 Sunday 6th March, 1994\n"s + closing("10:05") + day("11:00") + closing("11:05"),
       {"d0 11:00-11:05"}},
      {"Ctrl-Z ends the log inside a line",
       day("10:00") + closing("10:05") + login("10:10") +
           "10:15  Rea\x1A"
           "d\n" +
           closing("10:30"),
       {"d0 10:00-10:05", "d0 10:10-10:15"}},
      {"the fourth turn at a call's start ends the scan",
       day("20:00") + closing("20:10") + login("10:00") + closing("10:10") + login("09:00") +
           closing("09:05") + login("08:00") + closing("08:05") + login("07:00") + closing("07:30"),
       {"d0 20:00-20:10", "d1 10:00-10:10", "d2 09:00-09:05", "d3 08:00-08:05"}},
      {"the fourth turn inside a call over midnight",
       day("22:00") + closing("22:10") + login("23:50") + closing("00:10") + login("23:50") +
           closing("00:05") + login("23:55") + closing("00:20") + login("23:58") +
           closing("00:30") + login("00:40") + closing("00:50"),
       {"d0 22:00-22:10", "d0 23:50-23:59", "d1 00:00-00:10", "d1 23:50-23:59", "d2 00:00-00:05",
        "d2 23:55-23:59", "d3 00:00-00:20", "d3 23:58-23:59"}},
      {"lines before the key are passed over",
       login("01:00") + closing("02:00") + day("10:00") + closing("10:01"),
       {"d0 10:00-10:01"}},
      {"empty log", "", {}},
      {"Ctrl-Z first", "\x1A" + day("10:00") + closing("10:05"), {}},
      {"nothing but CR bytes", "\r\r\r", {}},
      // Times off the grid mark nothing but still turn the day as read.
      {"hour off the grid",
       day("10:00") + closing("10:05") + login("25:00") + closing("25:10") + login("10:00") +
           closing("10:03"),
       {"d0 10:00-10:05", "d1 10:00-10:03"}},
      {"negative times",
       day("10:00") + closing("10:05") + login("-1:-1") + closing("10:30"),
       {"d0 10:00-10:05"}},
      {"minute off the grid",
       day("10:00") + closing("10:60") + login("11:00") + closing("11:01"),
       {"d0 11:00-11:01"}},
      // 99999 keeps its low 16 bits, -31073: less than the previous end hour, so the day
      // turns at the start and again at 12:00.
      {"huge numbers",
       day("99999:99999") + closing("23:59") + login("12:00") + closing("12:01"),
       {"d2 12:00-12:01"}},
  };
}

TEST(ScanLog, Cases) {
  for (const auto& c : scan_cases()) {
    EXPECT_EQ(marked_ranges(scan_text(c.log)), c.expected) << c.name;
    // The same log with CR LF line ends is read the same.
    EXPECT_EQ(marked_ranges(scan_text(with_crlf(c.log))), c.expected) << c.name << " (CR LF)";
  }
}

// Two full days are marked and two stay unused, so both written and cleared bytes are checked; a
// leftover 0x55 is 85 and fails.
TEST(ScanLog, GridHoldsOnlyZeroAndOne) {
  const UsageGrid grid =
      scan_text(day("00:00") + closing("23:59") + login("00:00") + closing("23:59"));
  // Walks the three dimensions as one flat run. Using sizeof as the count relies on one-byte
  // elements and on the grid holding nothing else.
  const auto* p = &grid.used[0][0][0];
  for (std::size_t i = 0; i < sizeof grid; ++i) ASSERT_LE(p[i], 1) << i;
  EXPECT_EQ(marked_ranges(grid), (Ranges{"d0 00:00-23:59", "d1 00:00-23:59"}));
}

// The March call comes first in the log, so a window that did not move with today would show
// 10:00-10:05 instead.
TEST(ScanLog, WindowFollowsToday) {
  // 1 January 1995: the window starts on 28th December, 1994.
  const std::string log = "10:00  6th March, 1994\n" + closing("10:05") +
                          "11:00  28th December, 1994\n" + closing("11:02");
  EXPECT_EQ(marked_ranges(scan_text(log, Date{.year = 1995, .month = 1, .day = 1})),
            (Ranges{"d0 11:00-11:02"}));
}

}  // namespace
