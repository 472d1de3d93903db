/*
 * Renders usage grids into a bulletin and checks the bytes that come out. Two tests compare the
 * whole text with stored fixtures; the others check line ends and the buffer size at which
 * rendering is refused. The tests share only the constant identity, and each fills its own grid.
 */
#include "bulletin/writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "test_util.h"

namespace {

// The program's own texts, which make the bulletin's title line 65 columns wide.
constexpr Identity kIdentity{"brevonta", "v3.11", "Minutes on line, last 4 days"};

std::string render(const UsageGrid& grid) {
  char out[kBulletinCapacity];
  const std::size_t n = render_bulletin(grid, kIdentity, out, sizeof out);
  // Built from the returned length, so no terminator is needed; a refused render, n = 0, gives an
  // empty string.
  return std::string(out, n);
}

std::string fixture(const char* name) {
  return read_file(std::string(BREVONTA_FIXTURES) + "/" + name);
}

TEST(BulletinWriter, ClearGridMatchesFixture) {
  UsageGrid grid{};
  const std::string b = render(grid);
  EXPECT_EQ(b.size(), 2963u);
  EXPECT_EQ(b, fixture("bulletin_clear.ans"));
}

// Each minute is used on (hour * 60 + minute) % 5 days, on different days each time:
// only the number of days may choose the shade.
TEST(BulletinWriter, EveryShadeMatchesFixture) {
  static const int kDaysUsed[5][4] = {
      {0, 0, 0, 0}, {0, 0, 0, 1}, {1, 0, 1, 0}, {1, 1, 0, 1}, {1, 1, 1, 1}};
  UsageGrid grid{};
  for (int h = 0; h < kHours; ++h) {
    for (int m = 0; m < kMinutes; ++m) {
      // Row n holds n ones: 01:02 is minute 62, 62 % 5 = 2, so days 0 and 2 are used.
      for (int d = 0; d < kDays; ++d) grid.used[d][h][m] = kDaysUsed[(h * 60 + m) % 5][d];
    }
  }
  const std::string b = render(grid);
  EXPECT_EQ(b.size(), 2963u);
  EXPECT_EQ(b, fixture("bulletin_shades.ans"));
}

TEST(BulletinWriter, EveryLineEndsWithCrLf) {
  UsageGrid grid{};
  std::memset(&grid, 1, sizeof grid);
  const std::string b = render(grid);
  EXPECT_EQ(b.size(), 2963u);
  int lines = 0;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (b[i] == '\n') {
      ++lines;
      // Ends the test if the text begins with a line feed, as i - 1 would wrap around at 0.
      ASSERT_GT(i, 0u);
      EXPECT_EQ(b[i - 1], '\r') << "at byte " << i;
    }
  }
  EXPECT_EQ(lines, 30);
  EXPECT_EQ(shades_of_hour(b, 23), std::string(60, '\xDB'));
}

TEST(BulletinWriter, TooSmallBufferGivesNothing) {
  UsageGrid grid{};
  // One byte short of the bulletin; the exact size must pass, so a terminator may not claim a
  // byte.
  char out[2962];
  EXPECT_EQ(render_bulletin(grid, kIdentity, out, sizeof out), 0u);
  char exact[2963];
  EXPECT_EQ(render_bulletin(grid, kIdentity, exact, sizeof exact), 2963u);
}

}  // namespace
