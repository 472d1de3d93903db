#include "log/fast_search.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <random>
#include <string>

#include "test_util.h"

namespace {

// The rule, byte by byte.
std::size_t expected(const std::string& s, std::size_t from, std::size_t to, std::size_t end,
                     const std::string& text) {
  for (std::size_t i = from; i < to; ++i) {
    if (s[i] == '\x1A') return i;
    if (s[i] == '\r' && (i + 1 == end || s[i + 1] != '\n')) return i;
    if (i + text.size() <= end && s.compare(i, text.size(), text) == 0) return i;
  }
  return to;
}

// Every way, on text with CR LF line ends, now and then a lone CR, a Ctrl-Z or the text,
// and many bytes that match the text's first or last byte, at every start and end
// around the blocks the filters test at a time.
TEST(FindCandidate, EveryWayAgreesWithTheRule) {
  const candidate_impl::Way ways[] = {candidate_impl::plain, candidate_impl::sse2,
                                      candidate_impl::avx2, find_candidate};
  const std::string texts[] = {"6th March, 1994", "x", "ab", " * Messages dumped: "};
  std::mt19937 rng(5);
  for (int round = 0; round < 2000; ++round) {
    const std::string& text = texts[round % 4];
    std::string s;
    const std::size_t size = 1 + rng() % 700;
    const unsigned rarity = round % 3 == 0 ? 20 : round % 3 == 1 ? 300 : 3000;
    while (s.size() < size) {
      switch (rng() % rarity) {
        case 0:
          s += '\r';  // alone, or before a line feed by chance
          break;
        case 1:
          s += '\x1A';
          break;
        case 2:
          s += text;
          break;
        case 3:
        case 4:
          s += "\r\n";
          break;
        case 5:
          s += '\n';
          break;
        case 6:
          s += text.front();
          break;
        case 7:
          s += text.back();
          break;
        default:
          s += static_cast<char>('a' + rng() % 26);
      }
    }
    // What stands past |end| must never be looked at: a CR there would hide a lone CR,
    // the rest of the text would make a match.
    const std::size_t end = rng() % (s.size() + 1);
    const std::size_t to = rng() % (end + 1);
    const std::size_t from = rng() % (to + 1);
    const std::string data = s.substr(0, end) + "\n" + text;
    for (candidate_impl::Way way : ways) {
      if (way == candidate_impl::avx2 && !candidate_impl::have_avx2()) continue;
      ASSERT_EQ(way(data.data(), from, to, end, text), expected(s, from, to, end, text))
          << "round " << round << " from " << from << " to " << to << " end " << end;
    }
  }
}

// A small chunk and no threshold, so that a small file takes the mapped path.
const FileSearchSettings kSmallChunks{.threshold = 0, .chunk = 4096};

std::string filler(std::size_t size) {
  std::string s;
  while (s.size() + 60 <= size) s += "10:00  Read 12 messages in X\r\n";
  return s + std::string(size - s.size() - 2, 'y') + "\r\n";
}

// Where the reader is told to start: the start of the last whole line before the first
// place that needs the exact reader.
TEST(FirstOffsetToRead, StartsAtTheLastWholeLineBeforeTheFirstCandidate) {
  const std::string key = "6th March, 1994";
  struct Case {
    const char* name;
    std::string log;
    std::uint64_t offset;
  };
  const std::string a = filler(40000), b = "10:01  one line before\r\n";
  const Case cases[] = {
      {"key", a + b + "10:02  " + key + "\r\n" + filler(9000), a.size()},
      {"lone CR", a + b + "10:02  a\rb\r\n" + key + "\r\n", a.size()},
      {"Ctrl-Z", a + b + "10:02 \x1A" + key + "\r\n", a.size()},
      {"nothing: the last line is kept", a + b + "10:02  last\r\n", a.size() + b.size()},
      {"nothing, no final line end", a + b + "10:02  last", a.size()},
      {"key in the first line", "10:02  " + key + "\r\n" + a, 0},
      {"key in the second line", b + "10:02  " + key + "\r\n" + a, 0},
      {"key in the third line", b + b + "10:02  " + key + "\r\n" + a, b.size()},
  };
  for (const auto& c : cases) {
    const int fd = memfd_with(c.log);
    EXPECT_EQ(first_offset_to_read(fd, key, kSmallChunks), c.offset) << c.name;
    // Below the threshold the file is left to the reader.
    EXPECT_EQ(first_offset_to_read(fd, key, {.threshold = c.log.size() + 1, .chunk = 4096}), 0u)
        << c.name;
    close(fd);
  }
}

// A log cut short in place (a rotation that truncates it) while it is mapped: the pages
// past its new end cannot be read, and the scan gives up instead of crashing.
TEST(FirstOffsetToRead, LogThatShrinksUnderTheScan) {
  const std::string log = filler(1 << 20);
  const int fd = memfd_with(log);
  ASSERT_EQ(ftruncate(fd, 100000), 0);
  EXPECT_EQ(candidate_impl::first_offset_in(fd, log.size(), "6th March, 1994", kSmallChunks), 0u);
  close(fd);
}

TEST(FirstOffsetToRead, WorkersFollowTheAffinityMask) {
  const unsigned workers = search_workers();
  EXPECT_GE(workers, 1u);
  EXPECT_LE(workers, kMaxWorkers);
}

}  // namespace
