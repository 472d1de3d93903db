// The scan of a long log as the built program runs it: how many workers it starts, and
// that a log on a pipe is never read further than the scan needs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "platform/mapped_file.h"
#include "read/fast_search.h"
#include "test_util.h"

namespace {

const RunOptions kPlain{{"LC_ALL=C"}, {}, "", false, ""};

// Four days of calls after the window's first line: the fourth day turn ends the scan
// at the log's last line.
std::string window_with_four_turns() {
  std::string log = "20:00  ----- " + window_key() + " -----\r\n";
  for (int turn = 0; turn < 4; ++turn) {
    log += "20:10  Login: Ann\r\n20:40  * Messages dumped: 1\r\n";
    log += "08:00  Login: Bob\r\n08:30  * Messages dumped: 2\r\n";
  }
  return log + "07:00  Login: Cy\r\n";
}

// Whether the build runs under AddressSanitizer or ThreadSanitizer (g++ says so with a
// macro, clang with __has_feature).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
constexpr bool kSanitized = __has_feature(address_sanitizer) || __has_feature(thread_sanitizer);
#else
constexpr bool kSanitized = false;
#endif

bool have(const char* program) {
  return access(program, X_OK) == 0;
}

// Threads started, as strace saw them. A sanitizer's own helpers are no threads of ours.
int count_threads(const std::string& trace) {
  std::ifstream in(trace);
  int clones = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.find("CLONE_THREAD") != std::string::npos) ++clones;
  }
  return clones;
}

// Every allowed CPU gives a worker, up to the cap; under taskset -c N there is one, and
// no thread is started at all.
TEST(FastPath, WorkersFollowTheAffinityMask) {
  if (!have("/usr/bin/strace") || !have("/usr/bin/taskset")) GTEST_SKIP() << "needs strace";
  if (emulator().starts_with("qemu"))
    GTEST_SKIP() << "under qemu: strace also counts the thread qemu starts for itself";
  ScratchDir dir;
  const FileSearchSettings defaults;
  std::string log;
  const std::string line = "10:00  Read 12 messages in LOCAL.CHAT\r\n";
  // Enough for four workers after the reader's first chunk.
  while (log.size() < std::max<std::uint64_t>(defaults.threshold + 3 * defaults.chunk,
                                              defaults.chunk + 4 * defaults.least_per_worker))
    log += line;
  write_file(dir.file("board.log"), log + window_with_four_turns());

  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  int first_cpu = 0;
  while (!CPU_ISSET(first_cpu, &allowed)) ++first_cpu;

  const std::string trace = dir.file("trace");
  // Leak checking traces the process itself, which strace already does.
  const RunOptions traced{{"LC_ALL=C", "ASAN_OPTIONS=detect_leaks=0"}, {}, "", false, ""};
  RunResult r = run_program(
      "/usr/bin/strace",
      {"-f", "-qq", "-e", "trace=clone,clone3", "-o", trace, "/usr/bin/taskset", "-c",
       std::to_string(first_cpu), BREVONTA_BIN, dir.file("board.log"), dir.file("one.ans")},
      traced);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(count_threads(trace), 0);

  r = run_program("/usr/bin/strace",
                  {"-f", "-qq", "-e", "trace=clone,clone3", "-o", trace, BREVONTA_BIN,
                   dir.file("board.log"), dir.file("all.ans")},
                  traced);
  ASSERT_EQ(r.status, 0) << r.err;
  // The reader looks through its first chunk itself; the workers share the rest, as many
  // as it pays to start for it.
  const std::size_t size = read_file(dir.file("board.log")).size();
  const std::size_t chunks = (size + defaults.chunk - 1) / defaults.chunk;
  const unsigned workers = search_workers_for(defaults, size - defaults.chunk);
  EXPECT_EQ(count_threads(trace), static_cast<int>(std::min<std::size_t>(workers, chunks - 1)) - 1);
  EXPECT_EQ(read_file(dir.file("one.ans")), read_file(dir.file("all.ans")));
}

// A writer that keeps the pipe open after the log: the program has all it needs, so the
// bulletin must be there while the writer still waits.
TEST(FastPath, PipeIsNotReadPastTheLineTheScanNeeds) {
  ScratchDir dir;
  const std::string fifo = dir.file("fifo"), bulletin = dir.file("out.ans");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  bool bulletin_while_open = false;
  std::thread writer([&] {
    const int fd = open(fifo.c_str(), O_WRONLY);
    if (fd < 0) return;
    const std::string log = "09:00  Login: Early\r\n" + window_with_four_turns();
    ssize_t ignored = write(fd, log.data(), log.size());
    (void)ignored;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!(bulletin_while_open = file_exists(bulletin)) &&
           std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    close(fd);
  });
  const RunResult r = run_brevonta({fifo, bulletin}, kPlain);
  writer.join();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(bulletin_while_open);
  EXPECT_EQ(read_file(bulletin).size(), 2963u);
}

// A log that does not fit in the address space the program may use (ulimit -v): the
// workers read it instead of mapping it, and the bulletin is the same.
TEST(FastPath, LogTooLargeToMapIsReadByTheWorkers) {
  if (!have("/usr/bin/strace")) GTEST_SKIP() << "needs strace";
  if (emulator().starts_with("qemu"))
    GTEST_SKIP() << "under qemu: the limit is on qemu's own address space";
  if (kSanitized) GTEST_SKIP() << "a sanitizer's shadow memory needs the address space";
  if (search_workers() < 2) GTEST_SKIP() << "one CPU: there are no workers";
  ScratchDir dir;
  std::string log;
  const std::string line = "10:00  Read 12 messages in LOCAL.CHAT\r\n";
  while (log.size() < (96u << 20)) log += line;
  write_file(dir.file("board.log"), log + window_with_four_turns());
  const std::string trace = dir.file("trace");
  RunOptions limited = kPlain;
  limited.address_space_limit = 80l << 20;  // the log does not fit; a worker's stack does
  const RunResult r = run_program("/usr/bin/strace",
                                  {"-f", "-qq", "-e", "trace=clone,clone3", "-o", trace,
                                   BREVONTA_BIN, dir.file("board.log"), dir.file("limited.ans")},
                                  limited);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_GT(count_threads(trace), 0);
  ASSERT_EQ(run_brevonta({dir.file("board.log"), dir.file("free.ans")}, kPlain).status, 0);
  EXPECT_EQ(read_file(dir.file("limited.ans")), read_file(dir.file("free.ans")));
}

// A log that has left the page cache is cold, and warm again once read. On a file
// system that keeps its files in memory (tmpfs) nothing leaves, and there is nothing
// to tell.
TEST(FastPath, TellsAColdLogFromAWarmOne) {
  ScratchDir dir;
  const std::string name = dir.file("board.log");
  write_file(name, std::string(16 << 20, 'x'));
  const int fd = open(name.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(fdatasync(fd), 0);
  // Pages just written may wait in another CPU's batch before they can be dropped.
  char byte;
  iovec one{&byte, 1};
  bool resident = true;
  for (int i = 0; i < 50 && resident; ++i) {
    ASSERT_EQ(posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
    resident = preadv2(fd, &one, 1, 8 << 20, RWF_NOWAIT) == 1;
    if (resident) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (resident) {
    close(fd);
    GTEST_SKIP() << "the file system keeps the file in memory";
  }
  EXPECT_TRUE(file_is_cold(fd, 0, 16 << 20));
  const std::string all = read_file(name);
  EXPECT_FALSE(file_is_cold(fd, 0, 16 << 20));
  close(fd);
}

}  // namespace
