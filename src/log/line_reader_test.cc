#include "log/line_reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "test_util.h"

namespace {

// Every line the reader delivers, and whether the end was reached right after it.
struct Read {
  std::string line;
  bool end;
  bool operator==(const Read&) const = default;
};

std::vector<Read> read_all(FileHandle fd) {
  LineReader reader(fd);
  reader.rewind();
  std::vector<Read> out;
  char line[kLineBufferSize];
  for (int i = 0; i < 100000; ++i) {
    const bool got = reader.read_line(line);
    if (got) out.push_back({line, reader.at_end()});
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

TEST(LineReader, LongLineArrivesInPiecesOf199) {
  const std::string line(450, 'a');
  EXPECT_EQ(read_text(line + "\nb\n"), (std::vector<Read>{{std::string(199, 'a'), false},
                                                          {std::string(199, 'a'), false},
                                                          {std::string(52, 'a') + "\n", false},
                                                          {"b\n", false}}));
}

TEST(LineReader, EndIsNoticedOnlyByTheReadThatMeetsIt) {
  // A line of 199 characters with its line feed, and one that fills the 199 without a
  // line feed: neither read looks further, so the end shows only at the next read.
  EXPECT_EQ(read_text(std::string(198, 'a') + "\n"),
            (std::vector<Read>{{std::string(198, 'a') + "\n", false}}));
  EXPECT_EQ(read_text(std::string(199, 'a')), (std::vector<Read>{{std::string(199, 'a'), false}}));
  // A shorter last line without a line end meets the end itself.
  EXPECT_EQ(read_text("a\nlast"), (std::vector<Read>{{"a\n", false}, {"last", true}}));
}

TEST(LineReader, CrDroppedCtrlZEnds) {
  EXPECT_EQ(read_text("a\r\nb\rc\r\n\r\rd\x1A"
                      "e\nf\n"),
            (std::vector<Read>{{"a\n", false}, {"bc\n", false}, {"d", true}}));
  // CR bytes do not count towards the 199.
  EXPECT_EQ(read_text(std::string(198, 'a') + "\r\r\r\n"),
            (std::vector<Read>{{std::string(198, 'a') + "\n", false}}));
}

TEST(LineReader, ReadThatDeliversNothingLeavesTheBuffer) {
  const FileHandle fd = memfd_with("one\n");
  LineReader reader(fd);
  reader.rewind();
  char line[kLineBufferSize];
  ASSERT_TRUE(reader.read_line(line));
  EXPECT_FALSE(reader.read_line(line));
  EXPECT_TRUE(reader.at_end());
  EXPECT_STREQ(line, "one\n");
  EXPECT_FALSE(reader.read_line(line));
  EXPECT_STREQ(line, "one\n");
  close_file(fd);
}

TEST(LineReader, ZeroBytesStayInTheLine) {
  const FileHandle fd = memfd_with(std::string("ab\0cd\nx\n", 8));
  LineReader reader(fd);
  reader.rewind();
  char line[kLineBufferSize];
  ASSERT_TRUE(reader.read_line(line));
  EXPECT_EQ(std::string(line, 6), std::string("ab\0cd\n", 6));
  ASSERT_TRUE(reader.read_line(line));
  EXPECT_STREQ(line, "x\n");
  close_file(fd);
}

TEST(LineReader, PipeIsReadFromWhereItStands) {
  const FileHandle pipe_end = pipe_with("a\nb\n");
  EXPECT_EQ(read_all(pipe_end), (std::vector<Read>{{"a\n", false}, {"b\n", false}}));
  close_file(pipe_end);
}

// Passing over lines must never pass over the line that holds the text, wherever the
// buffer's edge cuts it, nor the log's last line.
TEST(LineReader, SkipStopsAtTheTextAcrossTheBufferEdge) {
  const std::string key = "6th March, 1994";
  const std::string filler = "10:00  Read 12 messages in LOCAL.CHAT\r\n";
  for (std::size_t edge_offset = 0; edge_offset < key.size() + 3; ++edge_offset) {
    std::string log;
    while (log.size() + filler.size() < LineReader::kBufferSize - 20) log += filler;
    log += std::string(LineReader::kBufferSize - 20 - log.size() + edge_offset, 'x');
    log += "10:00 " + key + "\r\n" + filler;
    const FileHandle fd = memfd_with(log);
    LineReader reader(fd);
    reader.rewind();
    char line[kLineBufferSize];
    bool found = false;
    while (!found) {
      reader.skip_lines_without(key.c_str(), key.size());
      if (!reader.read_line(line) || reader.at_end()) break;
      found = std::strstr(line, key.c_str()) != nullptr;
    }
    EXPECT_TRUE(found) << edge_offset;
    close_file(fd);
  }
}

TEST(LineReader, SkipLeavesTheLastLine) {
  std::string log;
  for (int i = 0; i < 20000; ++i) log += "10:00  Read 12 messages\r\n";
  log += "10:07  the last line\r\n";
  const FileHandle fd = memfd_with(log);
  LineReader reader(fd);
  reader.rewind();
  char line[kLineBufferSize] = {};
  while (!reader.at_end()) {
    reader.skip_lines_without("absent", 6);
    reader.read_line(line);
  }
  EXPECT_STREQ(line, "10:07  the last line\n");
  EXPECT_TRUE(reader.delivered_any());
  close_file(fd);
}

}  // namespace
