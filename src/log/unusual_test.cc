#include "log/unusual.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

std::size_t expected(const std::string& s, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to; ++i) {
    if (s[i] == '\x1A' || (s[i] == '\r' && s[i + 1] != '\n')) return i;
  }
  return to;
}

// Every way, on text with CR LF line ends and now and then a lone CR or a Ctrl-Z, at
// every start and end around the blocks it tests at a time.
TEST(FindUnusual, EveryWayAgreesWithTheRule) {
  using Way = std::size_t (*)(const char*, std::size_t, std::size_t);
  const Way ways[] = {unusual_impl::plain, unusual_impl::sse2, unusual_impl::avx2, find_unusual};
  std::mt19937 rng(5);
  for (int round = 0; round < 300; ++round) {
    std::string s;
    const std::size_t size = 1 + rng() % 600;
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
        case 3:
          s += "\r\n";
          break;
        case 4:
          s += '\n';
          break;
        default:
          s += static_cast<char>('a' + rng() % 26);
      }
    }
    s += '\0';  // the byte after the data, readable as the functions require
    const std::size_t to = s.size() - 1;
    const std::size_t from = rng() % (to + 1);
    for (Way way : ways) {
      if (way == unusual_impl::avx2 && !unusual_impl::have_avx2()) continue;
      ASSERT_EQ(way(s.data(), from, to), expected(s, from, to)) << "round " << round;
    }
  }
}

TEST(FindUnusual, CrAtTheVeryEndIsUnusual) {
  // Whether it is the CR of a CR LF cannot be told yet.
  const std::string s = std::string(100, 'a') + "\r" + '\0';
  EXPECT_EQ(find_unusual(s.data(), 0, 101), 100u);
  EXPECT_EQ(unusual_impl::plain(s.data(), 0, 101), 100u);
}

}  // namespace
