// The fast log reader against a plain byte-by-byte reader written from the reading
// rules alone: on every log, both must deliver the same lines and fill the same grid.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>

#include "log/line_reader.h"
#include "log/scanner.h"
#include "reference_reader.h"
#include "test_util.h"

namespace {

// Random logs made of the lines that matter and of everything that could trip a
// reader: CR bytes inside lines, lines about 199 or 398 long, zero bytes, Ctrl-Z,
// times off the grid, keys near the buffer's edge, no final line end.
class LogMaker {
 public:
  explicit LogMaker(unsigned seed) : rng_(seed) {}

  std::string make(const std::string& key, std::size_t filler_bytes) {
    std::string log;
    const std::string eol = pick(2) ? "\r\n" : "\n";
    while (log.size() < filler_bytes) log += "10:00  Read 12 messages in LOCAL.CHAT" + eol;
    if (pick(2)) log += std::string(pick(300), 'y') + eol;
    const int lines = 5 + pick(120);
    for (int i = 0; i < lines; ++i) {
      std::string line = time() + "  ";
      switch (pick(9)) {
        case 0:
          line += "----- " + key + " -----";
          break;
        case 1:
        case 2:
          line += "Login: Jane Doe";
          break;
        case 3:
        case 4:
          line += " * Messages dumped: 3";
          break;
        case 5:
          line += std::string(185 + pick(30), 'z') + (pick(2) ? key : " * Messages dumped: ");
          break;
        default:
          line += "Read messages";
      }
      damage(line);
      log += line + (pick(12) == 0 ? std::string(pick(3), '\r') + "\n" : eol);
    }
    if (pick(3) == 0 && !log.empty()) log.pop_back();
    if (pick(4) == 0 && log.size() > 2)
      log.resize(log.size() - pick(static_cast<int>(log.size() / 2)));
    return log;
  }

 private:
  int pick(int n) { return n <= 0 ? 0 : static_cast<int>(rng_() % static_cast<unsigned>(n)); }

  std::string time() {
    if (pick(15) == 0) {
      const char* odd[] = {"99999:99999", "-1:-1", "24:60", ":::", "7", "", "  3: 4", "+2:-0"};
      return odd[pick(8)];
    }
    char text[8];
    std::snprintf(text, sizeof text, "%02d:%02d", pick(24), pick(60));
    return text;
  }

  void damage(std::string& line) {
    switch (pick(25)) {
      case 0:
        line.insert(static_cast<std::size_t>(pick(static_cast<int>(line.size()) + 1)), 1, '\r');
        break;
      case 1:
        line.insert(static_cast<std::size_t>(pick(static_cast<int>(line.size()) + 1)), 1, '\0');
        break;
      case 2:
        if (pick(4) == 0)
          line.insert(static_cast<std::size_t>(pick(static_cast<int>(line.size()) + 1)), 1, '\x1A');
        break;
      default:
        break;
    }
  }

  std::mt19937 rng_;
};

UsageGrid scan_fast(const std::string& log, const Date& today) {
  const int fd = memfd_with(log);
  UsageGrid grid;
  LineReader reader(fd);
  scan_log(reader, today, grid);
  close(fd);
  return grid;
}

UsageGrid scan_reference(const std::string& log, const Date& today) {
  UsageGrid grid;
  ReferenceReader reader(log);
  scan_log(reader, today, grid);
  return grid;
}

constexpr Date kToday{.year = 1994, .month = 3, .day = 10};  // key "6th March, 1994"
const std::string kKey = "6th March, 1994";

TEST(Differential, SameLinesAsTheReference) {
  for (unsigned seed = 1; seed <= 200; ++seed) {
    LogMaker maker(seed);
    const std::string log = maker.make(kKey, 0);
    const int fd = memfd_with(log);
    LineReader fast(fd);
    ReferenceReader ref(log);
    fast.rewind();
    ref.rewind();
    for (;;) {
      char a[kLineBufferSize] = "same", b[kLineBufferSize] = "same";
      const bool got_a = fast.read_line(a), got_b = ref.read_line(b);
      ASSERT_EQ(got_a, got_b) << "seed " << seed;
      ASSERT_EQ(fast.at_end(), ref.at_end()) << "seed " << seed;
      ASSERT_EQ(0, std::memcmp(a, b, sizeof a)) << "seed " << seed;
      if (fast.at_end()) break;
    }
    close(fd);
  }
}

TEST(Differential, SameGridOnSmallLogs) {
  for (unsigned seed = 1; seed <= 600; ++seed) {
    LogMaker maker(seed);
    const std::string log = maker.make(kKey, 0);
    ASSERT_EQ(marked_ranges(scan_fast(log, kToday)), marked_ranges(scan_reference(log, kToday)))
        << "seed " << seed;
  }
}

// Long stretches before the window, so that whole buffers are passed over, with the
// window's lines falling anywhere across the buffer's edge.
TEST(Differential, SameGridOnLogsLongerThanTheBuffer) {
  for (unsigned seed = 1; seed <= 24; ++seed) {
    LogMaker maker(seed * 7919);
    const std::size_t filler =
        LineReader::kBufferSize - 600 + seed * 53 + (seed % 3) * LineReader::kBufferSize;
    const std::string log = maker.make(kKey, filler);
    ASSERT_EQ(marked_ranges(scan_fast(log, kToday)), marked_ranges(scan_reference(log, kToday)))
        << "seed " << seed;
  }
}

// A board whose every line end is LF CR: every CR stands inside a line.
TEST(Differential, SameGridWithCrInEveryLine) {
  for (unsigned seed = 1; seed <= 8; ++seed) {
    LogMaker maker(seed);
    std::string log = maker.make(kKey, LineReader::kBufferSize + seed * 1000);
    std::string swapped;
    for (char c : log) {
      if (c == '\r') continue;
      swapped += c;
      if (c == '\n') swapped += '\r';
    }
    ASSERT_EQ(marked_ranges(scan_fast(swapped, kToday)),
              marked_ranges(scan_reference(swapped, kToday)))
        << "seed " << seed;
  }
}

}  // namespace
