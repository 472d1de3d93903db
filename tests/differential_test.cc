// The fast log reader against a plain byte-by-byte reader written from the reading
// rules alone: on every log, both must deliver the same lines and fill the same grid.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "log/scanner.h"
#include "read/buffered_reader.h"
#include "read/log_reader.h"
#include "read/mapped_reader.h"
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

UsageGrid scan_fast(const std::string& log, const Date& today,
                    const FileSearchSettings& search = {}) {
  const FileHandle fd = memfd_with(log);
  UsageGrid grid;
  {
    // Gone, with its helpers, before the log is closed.
    const std::unique_ptr<LogReader> opened_reader = open_log_reader(fd, search);
    LogReader& reader = *opened_reader;
    scan_log(reader, today, grid);
  }
  close_file(fd);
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
    const FileHandle fd = memfd_with(log);
    const std::unique_ptr<LogReader> opened_fast = open_log_reader(fd);
    LogReader& fast = *opened_fast;
    ReferenceReader ref(log);
    fast.rewind();
    ref.rewind();
    for (;;) {
      std::string_view a, b;
      const bool got_a = fast.read_line(a), got_b = ref.read_line(b);
      ASSERT_EQ(got_a, got_b) << "seed " << seed;
      ASSERT_EQ(fast.at_end(), ref.at_end()) << "seed " << seed;
      ASSERT_EQ(a, b) << "seed " << seed;
      if (fast.at_end()) break;
    }
    close_file(fd);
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
        BufferedReader::kBufferSize - 600 + seed * 53 + (seed % 3) * BufferedReader::kBufferSize;
    const std::string log = maker.make(kKey, filler);
    ASSERT_EQ(marked_ranges(scan_fast(log, kToday)), marked_ranges(scan_reference(log, kToday)))
        << "seed " << seed;
  }
}

// LF CR line ends: every CR stands inside a line.
std::string with_lf_cr(const std::string& log) {
  std::string swapped;
  for (char c : log) {
    if (c == '\r') continue;
    swapped += c;
    if (c == '\n') swapped += '\r';
  }
  return swapped;
}

// A board whose every line end is LF CR: every CR stands inside a line.
TEST(Differential, SameGridWithCrInEveryLine) {
  for (unsigned seed = 1; seed <= 8; ++seed) {
    LogMaker maker(seed);
    const std::string swapped =
        with_lf_cr(maker.make(kKey, BufferedReader::kBufferSize + seed * 1000));
    ASSERT_EQ(marked_ranges(scan_fast(swapped, kToday)),
              marked_ranges(scan_reference(swapped, kToday)))
        << "seed " << seed;
  }
}

// The mapped scan of a long log against the plain reader, with a trap at a chunk's
// edge. |pivot| is the offset in |trap| of the byte that lands on the edge.
struct Trap {
  const char* name;
  std::string trap;
  std::size_t pivot;
};

std::string ordinary_lines(std::size_t size) {
  std::string s;
  while (s.size() + 60 <= size) s += "10:00  Read 12 messages in LOCAL.CHAT\r\n";
  return s + std::string(size - s.size() - 2, 'y') + "\r\n";
}

// The window's days, with calls that show where the scan started.
std::string window_days() {
  return "12:00  ----- Sunday " + kKey +
         " -----\r\n12:10  * Messages dumped: 1\r\n20:00  Login: Ann\r\n"
         "21:15  * Messages dumped: 2\r\n07:00  Login: Bob\r\n07:20  * Messages dumped: 3\r\n"
         "23:50  Login: Cy\r\n00:10  * Messages dumped: 4\r\n05:00  Login: Di\r\n"
         "05:30  * Messages dumped: 5\r\n";
}

// Near misses of the key, one changed byte each, so that any two of its bytes stand
// where the key's would: every way of filtering meets a false candidate here.
std::string false_pairs() {
  std::string lines;
  for (std::size_t i = 0; i < kKey.size(); ++i) {
    std::string near = kKey;
    near[i] = near[i] == 'x' ? 'y' : 'x';
    lines += "10:00  " + near + " " + near.substr(0, i) + "\r\n";
  }
  return lines;
}

// CR CR LF line ends: the first CR of each pair is followed by a CR.
std::string with_cr_cr_lf(const std::string& log) {
  std::string doubled;
  for (char c : log) {
    if (c == '\n' && !doubled.empty() && doubled.back() == '\r') doubled += '\r';
    doubled += c;
  }
  return doubled;
}

// CR-only line ends, as a board that writes no line feed leaves them: the whole log is
// one line, read in pieces of 199.
std::string without_line_feeds(const std::string& log) {
  std::string cut;
  for (char c : log) {
    if (c != '\n') cut += c;
  }
  return cut;
}

std::vector<Trap> traps() {
  const std::string key_line = "10:00  " + kKey + "\r\n10:30  * Messages dumped: 9\r\n";
  std::string cr_in_key = kKey;
  cr_in_key.insert(3, "\r");
  const std::string z = "\x1A";
  const std::string far(70000, 'f');  // more than a chunk: the two stand in different chunks
  return {
      {"a key straddling the edge", key_line, 12},
      {"a CR LF pair split by the edge", "10:00  x\r\n", 9},
      {"a lone CR as the chunk's last byte", "10:00  a\rb\r\n", 9},
      {"a CR inside a key", "10:00  " + cr_in_key + "\r\n10:40  * Messages dumped: 9\r\n", 10},
      {"a zero byte before a key", "10:00  " + std::string(1, '\0') + kKey + "\r\n", 7},
      {"a key across the 199th character", "10:00  " + std::string(185, 'z') + kKey + "\r\n", 192},
      {"a key in a long line's second piece",
       "10:00  " + std::string(200, 'z') + kKey + "\r\n10:20  * Messages dumped: 9\r\n", 207},
      {"a Ctrl-Z in a later chunk than the key",
       key_line + "11:00 " + far + "\r\n11:01  " + z + "\r\n", 12},
      {"a Ctrl-Z in an earlier chunk than the key",
       "10:00  " + z + "\r\n11:00 " + far + "\r\n" + key_line, 7},
      {"a CR run between the two halves of a key",
       "10:00  6th Ma\r\r\rrch, 1994\r\n10:40  * Messages dumped: 9\r\n", 13},
      {"a CR run next to an LF after a key's bytes",
       "10:00  6th Ma\r\r\r\nrch, 1994\r\n" + key_line, 13},
      {"a CR run next to an LF before a key's bytes",
       "10:00  6th Ma\n\r\r\rrch, 1994\r\n" + key_line, 14},
      {"false pairs just before the key", false_pairs() + key_line, false_pairs().size()},
      // The search resumes after the line of a candidate that held nothing: at the edge.
      {"a resume on the edge after a lone CR", "10:00  a\rb\r\n" + key_line, 12},
      {"a resume on the edge after false pairs", false_pairs() + key_line, false_pairs().size()},
      {"a resume just past the edge", "10:00  a\rb\r\n" + key_line, 11},
  };
}

// Logs of a few hundred kilobytes, cut into 16 KiB chunks, so that many edges can be
// tried: the first chunk, 4 and 16 chunks in, at and beside the edge; also where a
// chunk's first and last bytes, searched in a copy, meet the part searched in place.
TEST(Differential, MappedScanSameGridWithTrapsAtChunkEdges) {
  const FileSearchSettings small{.threshold = 0, .chunk = 16 << 10};
  // Also with the next chunks' candidates listed ahead after every search, and with the
  // workers reading the log as from the disk.
  FileSearchSettings listed = small, reading = small;
  listed.lookahead_after = 1;
  reading.read_chunks = true;
  for (const Trap& t : traps()) {
    for (std::size_t edge : {small.chunk, 4 * small.chunk, 16 * small.chunk,
                             4 * small.chunk + kChunkEdge, 5 * small.chunk - kChunkEdge}) {
      for (int shift : {-1, 0, 1, 13}) {
        const std::size_t before = edge + shift - t.pivot;
        const std::string log = ordinary_lines(before) + t.trap + window_days();
        for (const std::string& l :
             {log, log.substr(0, log.size() - 2), with_lf_cr(log), with_cr_cr_lf(log)}) {
          const UsageGrid want = scan_reference(l, kToday);
          for (const FileSearchSettings& settings : {small, listed, reading}) {
            ASSERT_EQ(marked_ranges(scan_fast(l, kToday, settings)), marked_ranges(want))
                << t.name << ", edge " << edge << " " << shift << ", lookahead after "
                << settings.lookahead_after << ", reading " << settings.read_chunks;
          }
        }
      }
    }
  }
}

// The same on the mapped path as it runs: the default chunks and threshold.
TEST(Differential, MappedScanSameGridAtDefaultChunkEdges) {
  const FileSearchSettings defaults;
  const std::vector<Trap> all = traps();
  for (const Trap& t : {all[0], all[2], all[7]}) {
    for (std::size_t edge : {std::size_t{4} << 20, std::size_t{16} << 20}) {
      const std::string log = ordinary_lines(edge - t.pivot) + t.trap + window_days() +
                              ordinary_lines(defaults.threshold);
      ASSERT_GE(log.size(), defaults.threshold);
      ASSERT_EQ(marked_ranges(scan_fast(log, kToday)), marked_ranges(scan_reference(log, kToday)))
          << t.name << ", edge " << edge;
    }
  }
}

// A lone CR in the first line, then the key 1, 4 and 64 MiB later: the search resumes
// after the CR's line, on the default chunks.
TEST(Differential, LoneCrThenTheKeyFarLater) {
  for (std::size_t mib : {1, 4, 64}) {
    const std::string log =
        "10:00  a\rb\r\n" + ordinary_lines(mib << 20) + window_days() + ordinary_lines(100);
    for (const std::string& l : {log, with_lf_cr(log)}) {
      ASSERT_EQ(marked_ranges(scan_fast(l, kToday)), marked_ranges(scan_reference(l, kToday)))
          << mib << " MiB";
    }
  }
}

// Records each line the scanner finds what it searched for in: the lines it reads times
// from. Readers may pass over different lines on the way, but these must be the same.
class FoundLines final : public LineSource {
 public:
  explicit FoundLines(LineSource& source) : source_(source) {}
  void rewind() override { source_.rewind(); }
  bool read_line(std::string_view& line) override {
    const bool got = source_.read_line(line);
    // As the scanner sees a line: up to a zero byte.
    const std::string_view text = line.substr(0, line.find('\0'));
    if (got && text.find(text_) != std::string_view::npos) found_.emplace_back(text);
    return got;
  }
  bool at_end() const override { return source_.at_end(); }
  bool delivered_any() const override { return source_.delivered_any(); }
  void skip_lines_without(const char* text, std::size_t length) override {
    text_.assign(text, length);
    source_.skip_lines_without(text, length);
  }
  const std::vector<std::string>& found() const { return found_; }

 private:
  LineSource& source_;
  std::string text_;
  std::vector<std::string> found_;
};

struct ScanResult {
  std::vector<std::string> marked;
  std::vector<std::string> found;
};

ScanResult scan_through(LineSource& source) {
  FoundLines lines(source);
  UsageGrid grid;
  scan_log(lines, kToday, grid);
  return {marked_ranges(grid), lines.found()};
}

ScanResult scan_file(const std::string& log, const FileSearchSettings& search) {
  const FileHandle fd = memfd_with(log);
  ScanResult result;
  {
    const std::unique_ptr<LogReader> opened_reader = open_log_reader(fd, search);
    LogReader& reader = *opened_reader;
    result = scan_through(reader);
  }
  close_file(fd);
  return result;
}

// A line with no line feed that starts long before a chunk's edge and holds, past the
// edge, the text the scanner looks for next, after a stretch dense enough for the next
// chunks' candidates to be listed ahead. The helper that lists them sees the line's
// start nowhere in its mapping: it must not take a piece as starting there. Its
// candidate is either whole in a piece or cut across two, so that a piece counted from
// the wrong place shows either way.
TEST(Differential, LongLineAcrossAChunkEdgeAfterADenseStretch) {
  const FileSearchSettings defaults;
  const std::size_t edge = chunk_size(defaults);
  // The line starts further before the edge than the largest page, so that it starts
  // before any chunk mapping's margin.
  const std::size_t line_before_edge = 70000;
  // A false candidate a line: the scanner searches again after each. A key across a
  // piece's end is no key; a login is followed by a search for the close, and so on.
  std::string dense_keys;
  for (int i = 0; i < 80; ++i) dense_keys += "10:00  " + std::string(185, 'z') + kKey + "\r\n";
  std::string dense_logins;
  for (int i = 0; i < 60; ++i) {
    dense_logins += "08:" + std::to_string(10 + i % 40) +
                    "  Login: Ann\r\n08:" + std::to_string(11 + i % 40) +
                    "  * Messages dumped: 1\r\n";
  }
  const std::string key_line = "12:00  ----- Sunday " + kKey + " -----\r\n";
  struct Case {
    const char* name;
    std::string text;
    std::string before;  // the dense stretch, ending where the scanner looks for |text|
  };
  const Case cases[] = {
      {"the date key", kKey, dense_keys},
      {"the login text", kLoginText, key_line + dense_logins},
      {"the closing text", kClosingText, key_line + dense_logins + "08:55  Login: Bob\r\n"},
  };
  for (const Case& c : cases) {
    // Where the text stands in its piece of the line: whole in it, or cut by its end.
    for (std::size_t in_piece : {std::size_t{10}, kLineMax - 3}) {
      const std::size_t line_start = edge - line_before_edge;
      std::string log = ordinary_lines(line_start - c.before.size()) + c.before;
      ASSERT_EQ(log.size(), line_start);
      const std::size_t least = line_before_edge + 1000;
      const std::size_t line_length = least + (in_piece + kLineMax - least % kLineMax) % kLineMax;
      log += "09:00  " + std::string(line_length - 7, 'x') + c.text + std::string(3000, 'x') +
             "\r\n" + window_days() + ordinary_lines(defaults.threshold);
      for (const bool cr_only : {false, true}) {
        const std::string l = cr_only ? without_line_feeds(log) : log;
        const std::string name = std::string(c.name) + ", " + std::to_string(in_piece) +
                                 " into a piece" + (cr_only ? ", CR-only line ends" : "");
        ScanResult want;
        {
          ReferenceReader reference(l);
          want = scan_through(reference);
        }
        if (!cr_only) {
          ASSERT_FALSE(want.found.empty()) << name;
        }
        const ScanResult buffered = scan_file(l, {.threshold = ~std::uint64_t{0}});
        ASSERT_EQ(buffered.found, want.found) << name << ", the buffered reader";
        ASSERT_EQ(buffered.marked, want.marked) << name << ", the buffered reader";
        for (unsigned workers : {1u, 2u, 4u}) {
          const ScanResult fast = scan_file(l, {.workers = workers});
          EXPECT_EQ(fast.found, want.found) << name << ", " << workers << " workers";
          EXPECT_EQ(fast.marked, want.marked) << name << ", " << workers << " workers";
        }
      }
    }
  }
}

// A log emptied between the search for the window's first day and the first read gives
// the bulletin of an empty log: nothing marked, not a call at 00:00.
class EmptiedAfterTheFirstSearch final : public LineSource {
 public:
  EmptiedAfterTheFirstSearch(LogReader& reader, FileHandle fd) : reader_(reader), fd_(fd) {}
  void rewind() override { reader_.rewind(); }
  bool read_line(std::string_view& line) override { return reader_.read_line(line); }
  bool at_end() const override { return reader_.at_end(); }
  bool delivered_any() const override { return reader_.delivered_any(); }
  void skip_lines_without(const char* text, std::size_t length) override {
    reader_.skip_lines_without(text, length);
    if (!emptied_) {
      EXPECT_NO_THROW(set_file_size(fd_, 0));
    }
    emptied_ = true;
  }

 private:
  LogReader& reader_;
  FileHandle fd_;
  bool emptied_ = false;
};

TEST(Differential, LogEmptiedAfterTheSearchGivesTheEmptyLogsGrid) {
  const std::string log = ordinary_lines(200000) + window_days();
  for (std::size_t chunk : {4096, 16384}) {
    const FileHandle fd = memfd_with(log);
    UsageGrid grid;
    {
      MappedReader reader(fd, {.threshold = 0, .chunk = chunk});
      EmptiedAfterTheFirstSearch emptied(reader, fd);
      scan_log(emptied, kToday, grid);
      EXPECT_FALSE(reader.delivered_any());
    }
    EXPECT_EQ(marked_ranges(grid), marked_ranges(scan_reference("", kToday)));
    close_file(fd);
  }
}

}  // namespace
