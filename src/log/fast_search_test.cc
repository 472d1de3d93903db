#include "log/fast_search.h"

#include <gtest/gtest.h>

#include <string>

#include "test_util.h"

namespace {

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
      {"CR inside the key", a + b + "10:02  6th Ma\rrch, 1994\r\n", a.size()},
      {"lone CR that joins nothing", a + b + "10:02  a\rb\r\n" + key + "\r\n", a.size() + b.size()},
      {"Ctrl-Z", a + b + "10:02 \x1A" + key + "\r\n", a.size()},
      {"nothing: the last line is kept", a + b + "10:02  last\r\n", a.size() + b.size()},
      {"nothing, no final line end", a + b + "10:02  last", a.size()},
      {"key in the first line", "10:02  " + key + "\r\n" + a, 0},
      {"key in the second line", b + "10:02  " + key + "\r\n" + a, 0},
      {"key in the third line", b + b + "10:02  " + key + "\r\n" + a, b.size()},
  };
  for (const auto& c : cases) {
    const FileHandle fd = memfd_with(c.log);
    EXPECT_EQ(first_offset_to_read(fd, key, kSmallChunks), c.offset) << c.name;
    // Below the threshold the file is left to the reader.
    EXPECT_EQ(first_offset_to_read(fd, key, {.threshold = c.log.size() + 1, .chunk = 4096}), 0u)
        << c.name;
    close_file(fd);
  }
}

// A log cut short in place (a rotation that truncates it) while it is mapped: the pages
// past its new end cannot be read, and the scan gives up instead of crashing.
TEST(FirstOffsetToRead, LogThatShrinksUnderTheScan) {
  const std::string log = filler(1 << 20);
  const FileHandle fd = memfd_with(log);
  set_file_size(fd, 100000);
  EXPECT_EQ(candidate_impl::first_offset_in(fd, log.size(), "6th March, 1994", kSmallChunks), 0u);
  close_file(fd);
}

TEST(FirstOffsetToRead, WorkersFollowTheAffinityMask) {
  const unsigned workers = search_workers();
  EXPECT_GE(workers, 1u);
  EXPECT_LE(workers, kMaxWorkers);
}

}  // namespace
