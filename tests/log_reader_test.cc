#include "read/log_reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "read/buffered_reader.h"
#include "read/mapped_reader.h"
#include "test_util.h"

namespace {

// Every line the reader delivers, and whether the end was reached right after it.
struct Read {
  std::string line;
  bool end;
  bool operator==(const Read&) const = default;
};

std::vector<Read> read_all(FileHandle fd) {
  const std::unique_ptr<LogReader> opened_reader = open_log_reader(fd);
  LogReader& reader = *opened_reader;
  reader.rewind();
  std::vector<Read> out;
  std::string_view line;
  for (int i = 0; i < 100000; ++i) {
    const bool got = reader.read_line(line);
    if (got) out.push_back({std::string(line), reader.at_end()});
    if (reader.at_end()) break;
    EXPECT_TRUE(got);
  }
  return out;
}

std::vector<Read> read_text(const std::string& bytes) {
  const FileHandle fd = memfd_with(bytes);
  auto out = read_all(fd);
  close_file(fd);
  return out;
}

TEST(LogReader, LongLineArrivesInPiecesOf199) {
  const std::string line(450, 'a');
  EXPECT_EQ(read_text(line + "\nb\n"), (std::vector<Read>{{std::string(199, 'a'), false},
                                                          {std::string(199, 'a'), false},
                                                          {std::string(52, 'a'), false},
                                                          {"b", false}}));
}

TEST(LogReader, EndIsNoticedOnlyByTheReadThatMeetsIt) {
  // A line of 199 characters with its line feed, and one that fills the 199 without a
  // line feed: neither read looks further, so the end shows only at the next read.
  EXPECT_EQ(read_text(std::string(198, 'a') + "\n"),
            (std::vector<Read>{{std::string(198, 'a'), false}}));
  EXPECT_EQ(read_text(std::string(199, 'a')), (std::vector<Read>{{std::string(199, 'a'), false}}));
  // A shorter last line without a line end meets the end itself.
  EXPECT_EQ(read_text("a\nlast"), (std::vector<Read>{{"a", false}, {"last", true}}));
}

TEST(LogReader, CrDroppedCtrlZEnds) {
  EXPECT_EQ(read_text("a\r\nb\rc\r\n\r\rd\x1A"
                      "e\nf\n"),
            (std::vector<Read>{{"a", false}, {"bc", false}, {"d", true}}));
  // CR bytes do not count towards the 199.
  EXPECT_EQ(read_text(std::string(198, 'a') + "\r\r\r\n"),
            (std::vector<Read>{{std::string(198, 'a'), false}}));
  // A blank line is a piece with no text; CRs before the end are no piece.
  EXPECT_EQ(read_text("\r\n\n\r\r"), (std::vector<Read>{{"", false}, {"", false}}));
}

TEST(LogReader, ReadThatDeliversNothingGivesTheLastPiece) {
  const FileHandle fd = memfd_with("one\n");
  const std::unique_ptr<LogReader> opened_reader = open_log_reader(fd);
  LogReader& reader = *opened_reader;
  reader.rewind();
  std::string_view line;
  ASSERT_TRUE(reader.read_line(line));
  EXPECT_FALSE(reader.read_line(line));
  EXPECT_TRUE(reader.at_end());
  EXPECT_EQ(line, "one");
  EXPECT_FALSE(reader.read_line(line));
  EXPECT_EQ(line, "one");
  close_file(fd);
}

TEST(LogReader, ZeroBytesStayInTheLine) {
  const FileHandle fd = memfd_with(std::string("ab\0cd\nx\n", 8));
  const std::unique_ptr<LogReader> opened_reader = open_log_reader(fd);
  LogReader& reader = *opened_reader;
  reader.rewind();
  std::string_view line;
  ASSERT_TRUE(reader.read_line(line));
  EXPECT_EQ(line, std::string_view("ab\0cd", 5));
  ASSERT_TRUE(reader.read_line(line));
  EXPECT_EQ(line, "x");
  close_file(fd);
}

TEST(LogReader, PipeIsReadFromWhereItStands) {
  const FileHandle pipe_end = pipe_with("a\nb\n");
  EXPECT_EQ(read_all(pipe_end), (std::vector<Read>{{"a", false}, {"b", false}}));
  close_file(pipe_end);
}

// Passing over lines must never pass over the line that holds the text, wherever the
// buffer's edge cuts it, nor the log's last line.
TEST(LogReader, SkipStopsAtTheTextAcrossTheBufferEdge) {
  const std::string key = "6th March, 1994";
  const std::string filler = "10:00  Read 12 messages in LOCAL.CHAT\r\n";
  for (std::size_t edge_offset = 0; edge_offset < key.size() + 3; ++edge_offset) {
    std::string log;
    while (log.size() + filler.size() < BufferedReader::kBufferSize - 20) log += filler;
    log += std::string(BufferedReader::kBufferSize - 20 - log.size() + edge_offset, 'x');
    log += "10:00 " + key + "\r\n" + filler;
    const FileHandle fd = memfd_with(log);
    const std::unique_ptr<LogReader> opened_reader = open_log_reader(fd);
    LogReader& reader = *opened_reader;
    reader.rewind();
    std::string_view line;
    bool found = false;
    while (!found) {
      reader.skip_lines_without(key.c_str(), key.size());
      if (!reader.read_line(line) || reader.at_end()) break;
      found = line.find(key) != std::string_view::npos;
    }
    EXPECT_TRUE(found) << edge_offset;
    close_file(fd);
  }
}

TEST(LogReader, SkipLeavesTheLastLine) {
  std::string log;
  for (int i = 0; i < 20000; ++i) log += "10:00  Read 12 messages\r\n";
  log += "10:07  the last line\r\n";
  const FileHandle fd = memfd_with(log);
  const std::unique_ptr<LogReader> opened_reader = open_log_reader(fd);
  LogReader& reader = *opened_reader;
  reader.rewind();
  std::string_view line;
  while (!reader.at_end()) {
    reader.skip_lines_without("absent", 6);
    reader.read_line(line);
  }
  EXPECT_EQ(line, "10:07  the last line");
  EXPECT_TRUE(reader.delivered_any());
  close_file(fd);
}

}  // namespace

// The reader from the mapping against the reader from read_some: the same pieces, the
// same ends, the same stops of every search, wherever the chunks' edges fall.
struct Stop {
  std::string line;
  bool got, end;
  bool operator==(const Stop&) const = default;
};

void PrintTo(const Stop& s, std::ostream* os) {
  *os << (s.got ? "got " : "") << (s.end ? "end " : "") << testing::PrintToString(s.line);
}

// Runs searches for |texts| in turn, as the scanner does, until the log ends. Whether the
// read that meets the end delivers anything does not matter: the line it leaves does.
std::vector<Stop> search_all(LineSource& reader, const std::vector<std::string>& texts) {
  reader.rewind();
  std::vector<Stop> stops;
  std::string_view line;
  bool delivered = false;
  for (std::size_t i = 0; stops.size() < 100000; ++i) {
    const std::string& text = texts[i % texts.size()];
    for (;;) {
      if (!text.empty()) reader.skip_lines_without(text.c_str(), text.size());
      const bool got = reader.read_line(line);
      delivered |= got;
      if (reader.at_end() || text.empty() || (got && line.find(text) != std::string_view::npos)) {
        stops.push_back({std::string(line), got && !reader.at_end(), reader.at_end()});
        break;
      }
    }
    if (reader.at_end()) break;
  }
  EXPECT_EQ(reader.delivered_any(), delivered);
  return stops;
}

TEST(LogReader, FromTheMappingAsFromReadSome) {
  const std::string key = "6th March, 1994";
  const std::string normal = "10:00  Read 12 messages in LOCAL.CHAT\r\n";
  std::string many;
  while (many.size() < 40000) many += normal;
  const std::string long_line = std::string(1000, 'a') + key + std::string(500, 'b');
  std::string crs_in_long;
  for (int i = 0; i < 3000; ++i) crs_in_long += i % 7 == 0 ? '\r' : 'c';
  struct Case {
    const char* name;
    std::string log;
  };
  const Case cases[] = {
      {"long lines", many + long_line + "\r\n" + many + long_line + "\r\n10:00 " + key + "\r\n"},
      {"199-character pieces at the edges", many + std::string(4096 * 3, 'p') + key + "\n" + many},
      {"CRs inside long lines", many + crs_in_long + key + "\r\n" + crs_in_long},
      {"zero bytes", many + std::string("10:00 \0", 7) + key + "\r\n10:01 " + key + "\r\n" + many},
      {"no final line end", many + "10:00 " + key + "\r\n" + many + "10:02  last"},
      {"a long last line", many + "10:00 " + key + "\r\n" + std::string(5000, 'z')},
      {"a last line of 199", many + std::string(199, 'n')},
      {"CRs after the last line", many + "10:00 last\r\n\r\r\r"},
      // The last piece that gives text is followed by one of CRs alone: a search that
      // finds the last CR, or the Ctrl-Z, must not pass over the piece before it.
      // (The key's first character before the run makes its last CR a candidate.)
      {"CRs alone after a last line of 199", many + std::string(198, 'w') + "6\r\r"},
      {"CRs alone before a Ctrl-Z after 199", many + std::string(199, 'v') + "\r\r\x1A" + many},
      {"a Ctrl-Z at a line's start", many + "10:00 " + key + "\r\n" + many + "\x1A" + many},
      {"a Ctrl-Z inside a line", many + "10:00 " + key + "\r\n" + many + "10:01 ab\x1A" + many},
      {"nothing found", many + many + many},
  };
  const std::vector<std::vector<std::string>> scripts = {
      {""}, {key}, {key, "Read", "absent"}, {"absent"}, {"10:0", "CHAT"}};
  for (const Case& c : cases) {
    const FileHandle fd = memfd_with(c.log);
    for (const auto& texts : scripts) {
      BufferedReader buffered(fd);
      const std::vector<Stop> expected = search_all(buffered, texts);
      for (std::size_t chunk : {4096, 8192, 1 << 20}) {
        for (unsigned workers : {1u, 3u}) {
          // Lists made ahead after every search, or as the program makes them.
          for (std::size_t lookahead : {std::size_t{1}, FileSearchSettings{}.lookahead_after}) {
            MappedReader mapped(
                fd,
                {.threshold = 0, .chunk = chunk, .workers = workers, .lookahead_after = lookahead});
            EXPECT_EQ(search_all(mapped, texts), expected)
                << c.name << ", " << texts[0] << ", chunk " << chunk << ", workers " << workers
                << ", lookahead after " << lookahead;
            EXPECT_TRUE(mapped.reads_mapped()) << c.name;
          }
        }
      }
    }
    close_file(fd);
  }
}

// Hits on every line, more than the lists made ahead can hold for a chunk: the reader
// takes what they hold and searches on itself from where they end.
TEST(LogReader, ListsMadeAheadThatFillUp) {
  std::string log;
  for (int i = 0; log.size() < (3 << 20) + 5000; ++i) {
    log += i % 1000 == 999 ? "10:0" + std::to_string(i % 10) + "  " + std::string(150, 'x') + "\r\n"
                           : "10:00  Read " + std::to_string(i % 97) + " in CHAT\r\n";
  }
  const FileHandle fd = memfd_with(log);
  BufferedReader buffered(fd);
  for (const std::vector<std::string>& texts :
       {std::vector<std::string>{"10:0", "CHAT"}, std::vector<std::string>{"xx"}}) {
    const std::vector<Stop> expected = search_all(buffered, texts);
    MappedReader listed(fd, {.threshold = 0, .chunk = 1 << 20, .lookahead_after = 1});
    EXPECT_EQ(search_all(listed, texts), expected) << texts[0];
  }
  close_file(fd);
}

// Helpers list a chunk ahead only when it is as long as the others: a short last chunk
// is the reader's alone.
TEST(LogReader, OnlyWholeChunksAreListedAhead) {
  const std::size_t chunk = 4 << 20;
  EXPECT_FALSE(MappedReader::worth_listing(chunk, 5));
  EXPECT_FALSE(MappedReader::worth_listing(chunk, chunk - 1));
  EXPECT_TRUE(MappedReader::worth_listing(chunk, chunk));
  EXPECT_TRUE(MappedReader::worth_listing(chunk, 100 * chunk + 5));
}

// A log emptied after the search and before the first read gives what an empty log
// gives: no line, and so a clear grid. Nothing was delivered, whatever was passed over.
TEST(LogReader, LogEmptiedAfterTheSearchDeliversNothing) {
  std::string log;
  while (log.size() < 100000) log += "10:00  Read 12 messages in LOCAL.CHAT\r\n";
  log += "10:30  6th March, 1994\r\n10:40  * Messages dumped: 1\r\n";
  const FileHandle fd = memfd_with(log);
  MappedReader reader(fd, {.threshold = 0, .chunk = 4096});
  reader.rewind();
  reader.skip_lines_without("6th March, 1994", 15);
  ASSERT_NO_THROW(set_file_size(fd, 0));
  std::string_view line = "untouched";
  EXPECT_FALSE(reader.read_line(line));
  EXPECT_TRUE(reader.at_end());
  EXPECT_FALSE(reader.delivered_any());
  EXPECT_TRUE(line.empty());
  close_file(fd);
}

// A log cut short in place while it is read from the mapping: no crash, and the reader
// goes on with what the log holds, as the plain reader of the shorter log would. (Lines
// are kept as the scanner sees them: up to a zero byte.)
TEST(LogReader, LogThatShrinksUnderTheMappedReader) {
  if (!mapped_files_can_shrink()) GTEST_SKIP() << "this system refuses to cut a mapped file short";
  std::string log;
  for (int i = 0; log.size() < 300000; ++i) log += "10:00  line " + std::to_string(i) + "\r\n";
  // Also with every line searched for and found, the next chunks' lines listed ahead
  // (before the cut): none of them may be given once the log is shorter.
  for (const bool searched : {false, true}) {
    for (std::size_t cut : {std::size_t{100003}, std::size_t{40960}, std::size_t{200000}}) {
      const FileHandle fd = memfd_with(log);
      std::vector<std::string> lines;
      {
        // Gone, with its helpers, before the log is closed.
        MappedReader reader(fd,
                            {.threshold = 0, .chunk = 16384, .workers = 3, .lookahead_after = 1});
        reader.rewind();
        std::string_view line;
        // As the scanner sees a line: up to a zero byte.
        const auto text = [&] { return std::string(line.substr(0, line.find('\0'))); };
        const auto read_one = [&] {
          if (searched) reader.skip_lines_without("line", 4);
          return reader.read_line(line);
        };
        for (int i = 0; i < 1000; ++i) {
          ASSERT_TRUE(read_one());
          lines.push_back(text());
        }
        ASSERT_NO_THROW(set_file_size(fd, cut));
        while (!reader.at_end()) {
          if (read_one()) lines.push_back(text());
        }
      }
      std::vector<std::string> expected;
      for (const Read& r : read_text(log.substr(0, cut))) expected.push_back(r.line);
      // The system shows the rest of the page where the log now ends as zero bytes, which
      // end a line's text: those pieces are empty to the scanner.
      ASSERT_GE(lines.size(), expected.size()) << cut;
      for (std::size_t i = 0; i < lines.size(); ++i) {
        ASSERT_EQ(lines[i], i < expected.size() ? expected[i] : "") << cut << ", line " << i;
      }
      EXPECT_LE(lines.size() - expected.size(), 4096 / kLineMax + 1);
      close_file(fd);
    }
  }
}
