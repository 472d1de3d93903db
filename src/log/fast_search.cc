#include "log/fast_search.h"

#include <sched.h>
#include <setjmp.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <system_error>
#include <thread>
#include <vector>

#include "log/candidate_filter.h"

unsigned search_workers() {
  // The affinity mask, not the machine's core count: taskset and cpusets limit it.
  for (int cpus = 1024; cpus <= (1 << 16); cpus *= 4) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) return 1;
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    const int got = sched_getaffinity(0, size, set);
    const int count = got == 0 ? CPU_COUNT_S(size, set) : 0;
    CPU_FREE(set);
    if (got == 0) return std::clamp<unsigned>(static_cast<unsigned>(count), 1, kMaxWorkers);
    if (errno != EINVAL) break;
  }
  return 1;
}

namespace {

// A mapped file that shrinks under a worker raises SIGBUS at the first page past its
// new end. The worker that touched it jumps back out of its scan instead.
thread_local sigjmp_buf* t_on_bus_error = nullptr;

extern "C" void on_bus_error(int sig) {
  if (t_on_bus_error != nullptr) siglongjmp(*t_on_bus_error, 1);
  signal(sig, SIG_DFL);
  raise(sig);
}

// What the workers share: the mapping, the next chunk to take, and the first candidate
// found so far (the file's size while there is none).
struct MappedScan {
  MappedScan(const char* data, std::size_t size, std::string_view text, std::size_t chunk)
      : data(data),
        size(size),
        text(text),
        chunk(chunk),
        chunks((size + chunk - 1) / chunk),
        first_found(size) {}

  const char* data;
  std::size_t size;
  std::string_view text;
  std::size_t chunk;
  std::size_t chunks;
  std::atomic<std::size_t> next_chunk{0};
  std::atomic<std::size_t> first_found;
  std::atomic<bool> shrunk{false};

  void found(std::size_t at) {
    std::size_t seen = first_found.load();
    while (at < seen && !first_found.compare_exchange_weak(seen, at)) {
    }
  }
  // Whether a chunk before the one that starts at |start| has a candidate.
  bool earlier_found(std::size_t start) const {
    return first_found.load(std::memory_order_relaxed) < start;
  }
};

// Within a chunk, how often a worker asks whether an earlier chunk has already won.
constexpr std::size_t kSlice = 256 << 10;

// The longest text looked for across a chunk's edge; the date key has at most 79
// characters.
constexpr std::size_t kMaxEdgeText = 128;

// The first candidate at [from, to) that depends on bytes from |to| on: a text that
// starts before |to| and ends after it, or a CR just before it. These bytes are read
// with pread, so that no worker touches a page of another's chunk through the mapping:
// pages it mapped there would stay mapped after their own worker had given them back.
std::size_t candidate_across_edge(MappedScan& scan, int fd, std::size_t from, std::size_t to) {
  char edge[2 * kMaxEdgeText];
  const std::size_t end = std::min(to + scan.text.size(), scan.size);
  ssize_t got;
  do {
    got = pread(fd, edge, end - from, static_cast<off_t>(from));
  } while (got < 0 && errno == EINTR);
  if (got != static_cast<ssize_t>(end - from)) {
    scan.shrunk = true;
    return from;
  }
  return from + find_candidate(edge, 0, to - from, end - from, scan.text);
}

void scan_chunk(MappedScan& scan, int fd, std::size_t start) {
  const std::size_t to = std::min(start + scan.chunk, scan.size);
  char* const first = const_cast<char*>(scan.data) + start;
  // The chunk's pages are mapped in one call, not fault by fault.
  madvise(first, to - start, MADV_POPULATE_READ);
  std::size_t hit = to;
  for (std::size_t at = start; at < to && hit == to && !scan.earlier_found(start); at += kSlice) {
    const std::size_t slice_end = std::min(at + kSlice, to);
    const std::size_t candidate = find_candidate(scan.data, at, slice_end, to, scan.text);
    if (candidate < slice_end) hit = candidate;
  }
  // Near its end the chunk was judged without the bytes that follow it.
  const std::size_t edge = to - std::min(to - start, scan.text.size());
  if (to < scan.size && hit >= edge && !scan.earlier_found(start))
    hit = candidate_across_edge(scan, fd, edge, to);
  if (hit < to) scan.found(hit);
  // What has been scanned is given back, so that memory stays flat however long the log.
  madvise(first, to - start, MADV_DONTNEED);
}

void run_worker(MappedScan& scan, int fd) {
  sigjmp_buf on_bus_error;
  if (sigsetjmp(on_bus_error, 1) != 0) {
    t_on_bus_error = nullptr;
    scan.shrunk = true;
    return;
  }
  t_on_bus_error = &on_bus_error;
  for (;;) {
    const std::size_t c = scan.next_chunk.fetch_add(1);
    if (c >= scan.chunks || scan.shrunk) break;
    const std::size_t start = c * scan.chunk;
    if (scan.earlier_found(start)) break;  // chunks are taken in file order
    scan_chunk(scan, fd, start);
  }
  t_on_bus_error = nullptr;
}

// The first candidate in the mapped file, or its size when there is none. Sets |shrunk|
// when the file lost bytes while it was scanned.
std::size_t scan_mapped(int fd, const char* data, std::size_t size, std::string_view text,
                        std::size_t chunk, bool& shrunk) {
  MappedScan scan(data, size, text, chunk);
  const unsigned workers = std::min<std::size_t>(search_workers(), scan.chunks);

  struct sigaction on_bus {
  }, before{};
  on_bus.sa_handler = on_bus_error;
  sigemptyset(&on_bus.sa_mask);
  sigaction(SIGBUS, &on_bus, &before);
  {
    std::vector<std::jthread> helpers;
    for (unsigned i = 1; i < workers; ++i) {
      try {
        helpers.emplace_back([&scan, fd] { run_worker(scan, fd); });
      } catch (const std::system_error&) {
        break;  // fewer threads only make it slower
      }
    }
    run_worker(scan, fd);
  }
  sigaction(SIGBUS, &before, nullptr);
  shrunk = scan.shrunk;
  return scan.first_found;
}

// The offset of the last line feed before |at|, read back with pread, or -1 when there
// is none or the file cannot be read there.
long long line_feed_before(int fd, std::uint64_t at) {
  char buf[64 << 10];
  while (at > 0) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(at, sizeof buf));
    const ssize_t got = pread(fd, buf, n, static_cast<off_t>(at - n));
    if (got < 0 && errno == EINTR) continue;
    if (got != static_cast<ssize_t>(n)) return -1;
    if (const void* lf = memrchr(buf, '\n', n)) {
      return static_cast<long long>(at - n) + (static_cast<const char*>(lf) - buf);
    }
    at -= n;
  }
  return -1;
}

}  // namespace

std::uint64_t candidate_impl::first_offset_in(int fd, std::size_t size, std::string_view text,
                                              const FileSearchSettings& settings) {
  if (text.empty() || text.size() > kMaxEdgeText || size == 0) return 0;
  const long page = sysconf(_SC_PAGESIZE);
  const std::size_t page_size = page > 0 ? static_cast<std::size_t>(page) : 4096;
  const std::size_t chunk =
      std::max<std::size_t>(1, (settings.chunk + page_size - 1) / page_size) * page_size;

  void* map = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) return 0;
  bool shrunk = false;
  const std::size_t first =
      scan_mapped(fd, static_cast<const char*>(map), size, text, chunk, shrunk);
  munmap(map, size);
  if (shrunk) return 0;  // the reader reads what is left from the start

  // Every line that ends before |first| is passed over but the last: it may be the
  // log's last line, which must stand in the line buffer when the log ends.
  const long long last_lf = line_feed_before(fd, first);
  if (last_lf < 0) return 0;
  const long long lf_before = line_feed_before(fd, static_cast<std::uint64_t>(last_lf));
  return lf_before < 0 ? 0 : static_cast<std::uint64_t>(lf_before) + 1;
}

std::uint64_t first_offset_to_read(FileHandle file, std::string_view text,
                                   const FileSearchSettings& settings) {
  const int fd = static_cast<int>(file);
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) < settings.threshold) {
    return 0;
  }
  return candidate_impl::first_offset_in(fd, static_cast<std::size_t>(st.st_size), text, settings);
}
