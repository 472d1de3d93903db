// The log reader on what only POSIX systems give it: a directory opened as a file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

#include "read/log_reader.h"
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

}  // namespace
