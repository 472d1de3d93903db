#include "read/pieces.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

// Where a long line's pieces start: after 199 characters each, CRs not counted.
TEST(Pieces, StartsCountCharactersNotCrs) {
  const auto start = [](const std::string& line, std::uint64_t hit) {
    return pieces::StartFinder(line.data(), 0, 0).holding(hit);
  };
  const std::string line = std::string(150, 'c') + "\r\r\r\r" + std::string(300, 'd');
  EXPECT_EQ(start(line, 0), 0u);
  EXPECT_EQ(start(line, 202), 0u);    // the 199th character
  EXPECT_EQ(start(line, 203), 203u);  // the 200th
  EXPECT_EQ(start(line, 203 + 198), 203u);
  EXPECT_EQ(start(line, 203 + 199), 203u + 199);
  const std::string crs_at_edge = std::string(199, 'e') + "\r\r" + "f";
  EXPECT_EQ(start(crs_at_edge, 199), 199u);  // CRs begin the next piece
  EXPECT_EQ(start(crs_at_edge, 201), 199u);
  // A line start is known after a line feed, or from the floor; not before the span.
  const std::string lines = "ab\ncd\nef";
  EXPECT_EQ(pieces::StartFinder(lines.data() + 1, 1, 0).holding(7), 6u);
  EXPECT_EQ(pieces::StartFinder(lines.data() + 1, 1, 0).holding(2), std::nullopt);
  EXPECT_EQ(pieces::StartFinder(lines.data() + 1, 1, 1).holding(2), 1u);
  EXPECT_EQ(pieces::StartFinder(lines.data(), 0, 4).holding(5), 4u);
}

// Random lines of CRs, line feeds and characters, long and short: one finder asked for
// hit after hit gives what a finder of its own gives each hit.
TEST(Pieces, OneFinderForManyHitsAsOneEach) {
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    std::string log;
    const std::size_t size = 1 + rng() % 3000;
    const unsigned lf_odds = 1 + rng() % 400, cr_odds = 1 + rng() % 10;
    while (log.size() < size) {
      const unsigned r = rng();
      log += r % lf_odds == 0 ? '\n' : r % cr_odds == 0 ? '\r' : 'x';
    }
    const std::uint64_t base = rng() % 64, floor = rng() % 2 ? base : rng() % 128;
    if (base >= log.size()) continue;
    pieces::StartFinder finder(log.data() + base, base, floor);
    for (std::uint64_t hit = std::max(base, floor); hit < log.size(); hit += 1 + rng() % 50) {
      EXPECT_EQ(finder.holding(hit),
                pieces::StartFinder(log.data() + base, base, floor).holding(hit))
          << round << ", hit " << hit;
    }
  }
}

// The cost's shape: in a stretch with no line feed, a hit every few bytes, each byte is
// looked at about once, however many hits stand behind it; a search from the span's
// start for each hit would look at hits times the distance.
TEST(Pieces, HitsInAStretchWithoutLineFeedsCostTheStretchOnce) {
  for (const std::uint64_t base : {std::uint64_t{0}, std::uint64_t{4096}}) {
    std::string stretch;
    while (stretch.size() < (1 << 20))
      stretch += "10:00  Login: Jane Doe\r10:01  * Messages dumped: 1\r";
    pieces::StartFinder finder(stretch.data(), base, 0);
    std::size_t hits = 0;
    for (std::size_t at = stretch.find("Login"); at != std::string::npos;
         at = stretch.find("Login", at + 1)) {
      const PieceStart start = finder.holding(base + at);
      EXPECT_EQ(start.has_value(), base == 0);
      ++hits;
    }
    EXPECT_GT(hits, 20000u);
    EXPECT_LE(finder.looked_at(), 2 * stretch.size()) << "base " << base;
  }
}

// A piece is cut where it stands when its text lies there in one run, and is put
// together otherwise: the two give the same text, the same end, the same bytes used.
TEST(Pieces, CutInPlaceAsTaken) {
  struct Case {
    std::string bytes;
    bool last;
    bool in_place;
  };
  const Case cases[] = {
      {"abc\ndef", false, true},
      {"abc\r\ndef", false, true},
      {"abc\r\r\r\n", false, true},
      {"\n", false, true},
      {"ab\x1A"
       "c",
       false, true},
      {std::string(250, 'a'), false, true},
      {std::string(198, 'a') + "\r\n", false, true},
      {"a\rb\n", false, false},  // CR inside the piece
      {"abc", false, false},     // runs on past the bytes at hand
      {"abc\r", false, false},   // may run on
      {"abc", true, true},       // ... but not past the log's end
      {"abc\r\r", true, true},
      {"", true, true},
  };
  for (const Case& c : cases) {
    const pieces::Cut cut = pieces::cut(c.bytes.data(), c.bytes.size(), c.last);
    EXPECT_EQ(cut.in_place, c.in_place) << c.bytes;
    if (!cut.in_place) continue;
    char text[kLineMax];
    std::size_t n = 0;
    pieces::End end;
    const std::size_t used = pieces::take(c.bytes.data(), c.bytes.size(), text, n, end);
    EXPECT_EQ(std::string(c.bytes.data(), cut.chars), std::string(text, n)) << c.bytes;
    EXPECT_EQ(cut.end, end) << c.bytes;
    EXPECT_EQ(cut.used, used) << c.bytes;
  }
}

}  // namespace
