#include "log/candidate_filter.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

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

}  // namespace
