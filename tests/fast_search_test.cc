#include "read/fast_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "platform/mapped_file.h"
#include "test_util.h"

namespace {

// Small chunks, so that a small file is cut into many.
const FileSearchSettings kSmallChunks{.threshold = 0, .chunk = 4096};

std::string filler(std::size_t size) {
  std::string s;
  while (s.size() + 60 <= size) s += "10:00  Read 12 messages in X\r\n";
  return s + std::string(size - s.size() - 2, 'y') + "\r\n";
}

// |floor| 0: only the log's start is known to start a piece.
SearchHit search(const std::string& log, std::uint64_t from, std::string_view text,
                 const FileSearchSettings& settings = kSmallChunks) {
  const FileHandle fd = memfd_with(log);
  const SearchHit hit = search_log(fd, log.size(), from, 0, text, settings);
  close_file(fd);
  return hit;
}

// The first candidate, and where the piece that holds it starts: the line's start, or
// the start of a long line's 199-character piece, counted without its CRs.
TEST(SearchLog, FindsTheFirstCandidateAndThePieceThatHoldsIt) {
  const std::string key = "6th March, 1994";
  struct Case {
    const char* name;
    std::string log;
    std::uint64_t at, piece;
  };
  const std::string a = filler(40000), b = "10:01  one line before\r\n";
  const Case cases[] = {
      {"key", a + b + "10:02  " + key + "\r\n" + filler(9000), a.size() + b.size() + 7,
       a.size() + b.size()},
      {"CR inside the key", a + b + "10:02  6th Ma\rrch, 1994\r\n", a.size() + b.size() + 13,
       a.size() + b.size()},
      {"lone CR that joins nothing", a + b + "10:02  a\rb\r\n" + key + "\r\n",
       a.size() + b.size() + 12, a.size() + b.size() + 12},
      {"Ctrl-Z", a + b + "10:02 \x1A" + key + "\r\n", a.size() + b.size() + 6, a.size() + b.size()},
      {"key in the first line", "10:02  " + key + "\r\n" + a, 7, 0},
      {"key in a long line's second piece", a + "10:02  " + std::string(200, 'z') + key + "\r\n",
       a.size() + 207, a.size() + 199},
      {"key across a chunk's edge", filler(4096 * 3 - 5) + key + "\r\n", 4096 * 3 - 5,
       4096 * 3 - 5},
  };
  for (const auto& c : cases) {
    const SearchHit hit = search(c.log, 0, key);
    EXPECT_FALSE(hit.failed) << c.name;
    EXPECT_EQ(hit.at, c.at) << c.name;
    EXPECT_TRUE(hit.piece_start.has_value()) << c.name;
    EXPECT_EQ(hit.piece_start, c.piece) << c.name;
    // One worker finds the same, and so do workers that read the log as from the disk.
    FileSearchSettings one = kSmallChunks, reading = kSmallChunks;
    one.workers = 1;
    reading.read_chunks = true;
    EXPECT_EQ(search(c.log, 0, key, one).at, c.at) << c.name;
    const SearchHit read = search(c.log, 0, key, reading);
    EXPECT_EQ(read.at, c.at) << c.name;
    EXPECT_EQ(read.piece_start, c.piece) << c.name;
  }
  EXPECT_EQ(search(a + b, 0, key).at, a.size() + b.size());  // none: the log's size
}

// A search that starts further on sees nothing before its start, and a line that starts
// before the chunk's mapping is left for the reader to measure.
TEST(SearchLog, StartsWhereItIsTold) {
  const std::string key = "6th March, 1994";
  const std::string head = "10:02  " + key + "\r\n" + filler(20000);
  const std::string log = head + "10:03  " + key + "\r\n";
  EXPECT_EQ(search(log, 0, key).at, 7u);
  const SearchHit later = search(log, 8192, key);
  EXPECT_EQ(later.at, head.size() + 7);
  EXPECT_EQ(later.piece_start, head.size());

  // A line that starts before the piece the search maps: Windows maps 64 KiB at a time.
  const std::size_t before = 3 * std::max<std::size_t>(4096, map_alignment());
  const std::string long_line = std::string(before, 'q') + key + "\r\n";
  const SearchHit far = search(long_line, before - 4096, key);
  EXPECT_EQ(far.at, before);
  EXPECT_FALSE(far.piece_start.has_value());
}

// A log cut short in place (a rotation that truncates it) while it is mapped: the pages
// past its new end cannot be read, and the search gives up instead of crashing.
TEST(SearchLog, LogThatShrinksUnderTheSearch) {
  const std::string log = filler(1 << 20);
  const FileHandle fd = memfd_with(log);
  ASSERT_NO_THROW(set_file_size(fd, 100000));
  // One worker or several, from the mapping or reading.
  for (unsigned workers : {1u, 3u}) {
    for (bool read_chunks : {false, true}) {
      FileSearchSettings settings = kSmallChunks;
      settings.workers = workers;
      settings.read_chunks = read_chunks;
      EXPECT_TRUE(
          search_log(fd, log.size(), 0, 0, std::string_view("6th March, 1994"), settings).failed)
          << workers << " workers, reading " << read_chunks;
    }
  }
  close_file(fd);
}

TEST(SearchLog, WorkersFollowTheAffinityMask) {
  const unsigned workers = search_workers();
  EXPECT_GE(workers, 1u);
  EXPECT_LE(workers, kMaxWorkers);
  EXPECT_EQ(search_workers({.workers = 3}), 3u);
  EXPECT_EQ(search_workers({.workers = 100}), kMaxWorkers);
}

// A search starts no more workers than leave each least_per_worker bytes, never none,
// never more than the CPUs allow; a count that is set is kept, so that the tests can
// have several workers on small logs.
TEST(SearchLog, WorkersOnlyWhereEachHasEnoughToSearch) {
  const FileSearchSettings defaults;
  const std::uint64_t least = defaults.least_per_worker;
  const unsigned most = search_workers(defaults);
  struct Case {
    std::uint64_t bytes;
    unsigned workers;  // before the CPUs' cap
  };
  const Case cases[] = {
      {0, 1},
      {5, 1},
      {2 * least - 1, 1},
      {2 * least, 2},
      {60ull << 20, 7},          // bench/run's 64mib, less the reader's first chunk
      {12ull << 20, 1},          // its 16mib
      {1ull << 30, kMaxWorkers}  // its plain 1 GB
  };
  for (const Case& c : cases) {
    EXPECT_EQ(search_workers_for(defaults, c.bytes), std::min(c.workers, most)) << c.bytes;
  }
  EXPECT_EQ(search_workers_for({.workers = 3}, 4096), 3u);
  EXPECT_EQ(search_workers_for({.workers = 0, .least_per_worker = 0}, 4096), most);
}

}  // namespace
