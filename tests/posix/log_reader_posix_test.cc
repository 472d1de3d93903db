// The log reader on what only POSIX systems give it: a directory opened as a file, a
// log written again in place.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "read/log_reader.h"
#include "read/mapped_reader.h"
#include "test_util.h"

namespace {

TEST(LogReader, ReadErrorEndsTheLog) {
  ScratchDir dir;
  const int fd = open(dir.path().c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  const std::unique_ptr<LogReader> opened_reader = open_log_reader(fd);
  LogReader& reader = *opened_reader;
  reader.rewind();
  std::string_view line = "before";
  EXPECT_FALSE(reader.read_line(line));
  EXPECT_TRUE(reader.at_end());
  EXPECT_EQ(reader.error(), EISDIR);
  EXPECT_TRUE(line.empty());
  close(fd);
}

// A mapped log cut short under a search and written again before the next read: the
// reader goes on by read_some, and a read that then delivers nothing still gives the
// last piece, though the buffer it stood in has been read into since.
TEST(LogReader, LastPieceOfTheReaderFallenBackOutlivesItsBuffer) {
  std::string log;
  for (int i = 0; log.size() < 40000; ++i) log += "10:00  line " + std::to_string(i) + "\r\n";
  log += "10:59  the last line\n" + std::string(200000, '\r');
  const FileHandle fd = memfd_with(log);
  MappedReader reader(fd, {.threshold = 0, .chunk = 4096});
  reader.rewind();
  ASSERT_NO_THROW(set_file_size(fd, 8192));
  reader.skip_lines_without("nowhere", 7);  // runs into the cut, and falls back
  ASSERT_EQ(pwrite(fd, log.data(), log.size(), 0), static_cast<ssize_t>(log.size()));
  ASSERT_FALSE(reader.reads_mapped());
  std::string_view line;
  std::string last;
  while (reader.read_line(line)) last = line;
  EXPECT_TRUE(reader.at_end());
  EXPECT_EQ(last, "10:59  the last line");
  EXPECT_EQ(line, last);
  close_file(fd);
}

}  // namespace
