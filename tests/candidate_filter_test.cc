#include "read/candidate_filter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "log/datekey.h"

namespace {

constexpr int kUnknown = -1;  // a byte the filter may not look at: it matches any

// What dropping the run of CRs that ends at |c| joins, as far as the filter may know:
// the bytes before and after the run with every CR dropped, up to a line feed; unknown
// before the data's start, from kCandidateReach away from |c| and from |end| on.
std::vector<int> joined(const std::string& s, std::size_t c, std::size_t end,
                        std::size_t& join_at) {
  auto known = [&](long j) {
    const long reach = static_cast<long>(kCandidateReach), at = static_cast<long>(c);
    return j >= 0 && j >= at - reach && j <= at + reach && j < static_cast<long>(end);
  };
  // The bytes from |start| on, a step of |step| at a time, CRs dropped: up to an LF, or
  // up to and with the first byte the filter may not know, as kUnknown.
  auto walk = [&](long start, long step) {
    std::vector<int> bytes;
    for (long j = start;; j += step) {
      if (!known(j)) {
        bytes.push_back(kUnknown);
        break;
      }
      const char b = s[static_cast<std::size_t>(j)];
      if (b == '\n') break;
      if (b != '\r') bytes.push_back(static_cast<unsigned char>(b));
    }
    return bytes;
  };
  const std::vector<int> before = walk(static_cast<long>(c), -1),
                         after = walk(static_cast<long>(c) + 1, 1);
  std::vector<int> line;
  if (!before.empty() && before.back() == kUnknown) line.insert(line.end(), 64, kUnknown);
  line.insert(line.end(), before.rbegin(), before.rend());
  join_at = line.size();
  line.insert(line.end(), after.begin(), after.end());
  if (!after.empty() && after.back() == kUnknown) line.insert(line.end(), 64, kUnknown);
  return line;
}

// Whether |text| can stand across the join of the run that ends at |c|.
bool crosses(const std::string& s, std::size_t c, std::size_t end, const std::string& text) {
  std::size_t join_at;
  const std::vector<int> line = joined(s, c, end, join_at);
  for (std::size_t at = 0; at + text.size() <= line.size(); ++at) {
    if (at >= join_at || at + text.size() <= join_at) continue;
    bool match = true;
    for (std::size_t k = 0; k < text.size() && match; ++k)
      match = line[at + k] == kUnknown || line[at + k] == static_cast<unsigned char>(text[k]);
    if (match) return true;
  }
  return false;
}

// The rule, byte by byte, from its definition.
std::size_t expected(const std::string& s, std::size_t from, std::size_t to, std::size_t end,
                     const std::string& text) {
  for (std::size_t i = from; i < to; ++i) {
    if (s[i] == '\x1A') return i;
    if (s[i] == '\r') {
      const bool last_of_run = i + 1 == end || s[i + 1] != '\r';
      if (last_of_run && crosses(s, i, end, text)) return i;
    } else if (i + text.size() <= end && s.compare(i, text.size(), text) == 0) {
      return i;
    }
  }
  return to;
}

std::vector<candidate_impl::Way> all_ways() {
  std::vector<candidate_impl::Way> ways = {candidate_impl::plain, find_candidate};
  if (candidate_impl::have_sse2()) ways.push_back(candidate_impl::sse2);
  if (candidate_impl::have_avx2()) ways.push_back(candidate_impl::avx2);
  if (candidate_impl::have_avx512()) ways.push_back(candidate_impl::avx512);
  if (candidate_impl::have_neon()) ways.push_back(candidate_impl::neon);
  return ways;
}

// The rule on the shapes it is made for, one by one, over the whole data.
TEST(FindCandidate, JudgesCrRunsByWhatTheyJoin) {
  const std::string login = "Login: ";
  struct Case {
    std::string data, text;
    std::size_t at;  // npos: no candidate
  } const cases[] = {
      {"Log\rin: x", login, 3},                      // a key split by a CR
      {"Log\r\r\rin: x", login, 5},                  // ... by a run, found at its last CR
      {"Lo\rg\rin: x", login, 2},                    // ... by two runs
      {"Log\r\nin: x", login, std::string::npos},    // CR LF
      {"Log\n\rin: x", login, std::string::npos},    // LF CR
      {"Log\r\r\nin: x", login, std::string::npos},  // CR CR LF
      {"\r\rLogin: ", login, 2},                   // "L" cannot continue what stood before the data
      {"line\rline\rLogi\rn\r", login, 14},        // CR-only line ends
      {"line\rline\r", login, std::string::npos},  // ... and no key across them
      {"Log\r", login, 3},                         // what follows the end may be "in: "
      {"xyz\r", login, std::string::npos},         // ... but nothing makes "xyz" a start
      {"og\rin: x", login, 2},                     // the "L" may stand before the data
      {"\nog\rin: x", login, std::string::npos},   // ... but not after an LF
      {"L" + std::string(300, '\r') + "ogin: ", login, 300},   // too far to see the "L"
      {"\n" + std::string(300, '\r') + "ogin: ", login, 300},  // ... or the LF
      {"Log\ri" + std::string(300, '\r') + "X", login, 3},     // ... or the "X"
      {"y\ry\r", "x", std::string::npos},                      // one byte: no CR can matter
      {"a\rb", "ab", 1},
      {"ab\x1A", "Login: ", 2},  // Ctrl-Z
  };
  for (const Case& c : cases) {
    const std::size_t at = c.at == std::string::npos ? c.data.size() : c.at;
    for (candidate_impl::Way way : all_ways()) {
      EXPECT_EQ(way(c.data.data(), 0, c.data.size(), c.data.size(), std::string_view(c.text)), at)
          << "data \"" << c.data << "\" text \"" << c.text << "\"";
    }
  }
}

// Every way against the rule on random data made of the shapes that matter: CR runs of
// 1 to 4 between letters, beside LFs, at the start and the end; CR LF, LF CR, CR CR LF
// and CR-only line ends; the text whole, split by a CR run, and with one byte wrong (so
// that its rare bytes stand at their distance); Ctrl-Z; runs longer than the filter's
// reach, after an LF or part of the text; at every start and end around the 64-byte
// blocks.
TEST(FindCandidate, EveryWayAgreesWithTheRule) {
  // The last has its rarest bytes past the first block's reach.
  const std::string texts[] = {
      "16th December, 2026",        " * Messages dumped: ", "Login: ", "x", "ab",
      std::string(66, 'e') + "Q:Z,"};
  std::mt19937 rng(5);
  auto below = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  auto letter = [&] {
    return static_cast<char>(below(4) == 0 ? 'A' + below(26) : 'a' + below(26));
  };
  for (int round = 0; round < 3600; ++round) {
    const std::string& text = texts[round % std::size(texts)];
    const char* const line_ends[] = {"\r\n", "\n\r", "\r\r\n", "\r", "\n"};
    const std::string line_end = line_ends[(round / 5) % 5];
    // One piece in |rarity| is an unusual one; the rest are letters.
    const std::size_t rarity = round % 3 == 0 ? 12 : round % 3 == 1 ? 60 : 400;
    // The data starts with a CR, or now and then inside the text with a CR in it.
    std::string s = round % 7 == 0 ? text.substr(1 + below(text.size())) : "";
    s.insert(below(s.size() + 1), "\r");
    const std::size_t size = 1 + below(round % 10 == 0 ? 1500 : 400);
    while (s.size() < size) {
      const std::size_t piece = below(rarity);
      if (piece == 0 || piece == 1) {
        s += line_end;
      } else if (piece == 2) {
        s += std::string(1 + below(4), '\r');
      } else if (piece == 3) {
        s += text;
      } else if (piece == 4 && text.size() > 1) {
        const std::size_t split = 1 + below(text.size() - 1);
        s += text.substr(0, split) + std::string(1 + below(4), '\r') + text.substr(split);
      } else if (piece == 5) {
        std::string near = text;
        near[below(near.size())] = letter();
        s += near;
      } else if (piece == 6) {
        s += text[below(text.size())];
      } else if (piece == 7 && below(20) == 0) {
        s += '\x1A';
      } else if (piece == 8 && below(round % 10 == 0 ? 2 : 10) == 0) {
        // A run about as long as the filter's reach after part of the text, an LF, or
        // part of the text, a short run and one more byte of it; then maybe the rest.
        const std::size_t split = below(text.size());
        const std::size_t form = below(3);
        const std::string before[] = {text.substr(0, split), line_end,
                                      text.substr(0, split) + "\r" + text.substr(split, 1)};
        s += before[form] + std::string(kCandidateReach - 3 + below(6), '\r');
        if (below(2) == 0) s += text.substr(form == 2 ? split + 1 : split);
      } else {
        s += letter();
      }
    }
    // What stands past |end| must never be looked at: an LF there would make a run that
    // reaches |end| harmless, the text would make a match.
    const std::size_t end = below(s.size() + 1);
    const std::size_t to = below(end + 1);
    const std::size_t from = below(to + 1);
    const std::string data = s.substr(0, end) + "\n" + text;
    const std::size_t want = expected(s, from, to, end, text);
    for (candidate_impl::Way way : all_ways()) {
      ASSERT_EQ(way(data.data(), from, to, end, std::string_view(text)), want)
          << "round " << round << " from " << from << " to " << to << " end " << end;
    }
  }
}

// After a stretch with nothing in it, the ways pass over whole blocks and may start the
// next one elsewhere; the first candidate after the stretch is still found at every
// offset, whatever the alignment of the data and of the start, and when the search
// stops just past it with the data going on. Among them the CR and the Ctrl-Z next to an
// LF that the tests of a quiet block must not take for a harmless CR LF.
TEST(FindCandidate, FindsTheFirstAfterAStretchWithout) {
  const std::string key = "16th December, 2026";
  struct Kind {
    std::string piece;
    std::size_t at;  // of the candidate in the piece
  } const kinds[] = {{key, 0},      {"16th Dece\rmber, 2026", 9},   {"\x1A", 0}, {"x\ry", 1},
                     {"\x1A\n", 0}, {"16th December, 202\r6\n", 18}};
  std::string filler;
  for (std::size_t k = 0; k < 600; ++k) filler += "abcdefghij klmnop:"[k % 18];
  alignas(64) char buffer[1024];
  for (const Kind& kind : kinds) {
    const std::string text = kind.piece == "x\ry" ? "xy" : key;
    for (std::size_t align = 0; align < 64; align += 7) {
      for (std::size_t from : {0, 1, 30, 64}) {
        for (std::size_t k = from; k < 400; ++k) {
          const std::string data = filler.substr(0, k) + kind.piece + filler.substr(0, 100);
          memcpy(buffer + align, data.data(), data.size());
          const std::size_t at = k + kind.at;
          for (std::size_t to : {data.size(), at + 1, at + 13, at + 63}) {
            for (candidate_impl::Way way : all_ways()) {
              ASSERT_EQ(way(buffer + align, from, to, data.size(), std::string_view(text)), at)
                  << "\"" << kind.piece << "\" at " << k << " from " << from << " to " << to
                  << " align " << align;
            }
          }
        }
      }
    }
  }
}

// The date key of every day of a leap year and a common one is found by every way in a
// line of log text, at every place in a 64-byte block, and across a CR at every split.
TEST(FindCandidate, FindsEveryDateKey) {
  const std::string before =
      "00:10  Connect 33600/ARQ/V34/LAPM/V42BIS on node 1\r\n"
      "00:11  Read NET.DEV, 70 messages\r\n\n\r"
      "00:17  Download: NET.DEV.ZIP (601014 bytes), CPS 3412\r\r\n"
      "00:20  ----------  ";
  const std::string after = "  ----------\r\n00:20  Login: Jane Doe from Oulu\r\n";
  const std::vector<candidate_impl::Way> ways = all_ways();
  for (int year : {2024, 2026}) {
    for (int month = 1; month <= 12; ++month) {
      for (int day = 1; day <= 31; ++day) {
        const int days_in_month[] = {
            31, year % 4 == 0 ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
        if (day > days_in_month[month - 1]) continue;
        char key_text[kDateKeySize];
        format_date(Date{static_cast<std::int16_t>(year), static_cast<std::int8_t>(month),
                         static_cast<std::int8_t>(day)},
                    key_text);
        const std::string key = key_text;
        for (std::size_t shift = 0; shift < 64; ++shift) {
          const std::string data = std::string(shift, '-') + before + key + after;
          const std::size_t at = shift + before.size();
          for (candidate_impl::Way way : ways)
            ASSERT_EQ(way(data.data(), 0, data.size(), data.size(), std::string_view(key)), at)
                << key << " " << shift;
        }
        for (std::size_t split = 1; split < key.size(); ++split) {
          const std::string data = before + key.substr(0, split) + "\r" + key.substr(split) + after;
          const std::size_t at = before.size() + split;
          for (candidate_impl::Way way : ways)
            ASSERT_EQ(way(data.data(), 0, data.size(), data.size(), std::string_view(key)), at)
                << key << " " << split;
        }
      }
    }
  }
}

}  // namespace
