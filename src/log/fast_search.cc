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

#if defined(__x86_64__) || defined(__SSE2__)
#include <immintrin.h>
#endif

namespace {

constexpr unsigned char kCtrlZ = 0x1A;

// The filters test this many bytes at a time; only a block with a hit is looked at
// byte by byte.
constexpr std::size_t kBlock = 64;

const unsigned char* bytes(const char* data) {
  return reinterpret_cast<const unsigned char*>(data);
}

// The rule itself, for one offset.
inline bool candidate_at(const unsigned char* p, std::size_t i, std::size_t end,
                         std::string_view text) {
  if (p[i] == kCtrlZ) return true;
  if (p[i] == '\r') return i + 1 == end || p[i + 1] != '\n';
  return i + text.size() <= end && memcmp(p + i, text.data(), text.size()) == 0;
}

std::size_t byte_by_byte(const unsigned char* p, std::size_t i, std::size_t to, std::size_t end,
                         std::string_view text) {
  for (; i < to; ++i) {
    if (candidate_at(p, i, end, text)) return i;
  }
  return to;
}

// Looks at the hits of one block, |mask| bit b for offset i + b, in order.
inline bool first_in_block(const unsigned char* p, std::size_t i, std::uint64_t mask,
                           std::size_t end, std::string_view text, std::size_t& at) {
  for (; mask != 0; mask &= mask - 1) {
    const std::size_t j = i + static_cast<std::size_t>(__builtin_ctzll(mask));
    if (candidate_at(p, j, end, text)) {
      at = j;
      return true;
    }
  }
  return false;
}

// The end of the offsets at which whole blocks may be tested: every byte a block's loads
// touch (the block, the byte after it, and the block shifted to the text's last byte)
// is before |end|, and the block is before |to|.
inline std::size_t blocks_end(std::size_t from, std::size_t to, std::size_t end,
                              std::size_t length) {
  const std::size_t limit = std::min(to, end >= length ? end - length : 0);
  return limit >= from + kBlock ? limit - kBlock + 1 : from;
}

}  // namespace

namespace candidate_impl {

std::size_t plain(const char* data, std::size_t from, std::size_t to, std::size_t end,
                  std::string_view text) {
  if (text.empty()) return from;
  const unsigned char* p = bytes(data);
  const unsigned char first = static_cast<unsigned char>(text.front());
  const unsigned char last = static_cast<unsigned char>(text.back());
  const std::size_t back = text.size() - 1;
  std::size_t i = from;
  for (const std::size_t stop = blocks_end(from, to, end, text.size()); i < stop; i += kBlock) {
    std::uint64_t mask = 0;
    for (std::size_t j = 0; j < kBlock; ++j) {
      const unsigned char* q = p + i + j;
      const bool hit = (q[0] == kCtrlZ) | ((q[0] == '\r') & (q[1] != '\n')) |
                       ((q[0] == first) & (q[back] == last));
      mask |= static_cast<std::uint64_t>(hit) << j;
    }
    std::size_t at;
    if (mask != 0 && first_in_block(p, i, mask, end, text, at)) return at;
  }
  return byte_by_byte(p, i, to, end, text);
}

#if defined(__SSE2__)
bool have_sse2() {
  return true;
}

std::size_t sse2(const char* data, std::size_t from, std::size_t to, std::size_t end,
                 std::string_view text) {
  if (text.empty()) return from;
  const unsigned char* p = bytes(data);
  const __m128i cr = _mm_set1_epi8('\r'), lf = _mm_set1_epi8('\n'),
                ctrl_z = _mm_set1_epi8(static_cast<char>(kCtrlZ)),
                first = _mm_set1_epi8(text.front()), last = _mm_set1_epi8(text.back());
  const std::size_t back = text.size() - 1;
  std::size_t i = from;
  for (const std::size_t stop = blocks_end(from, to, end, text.size()); i < stop; i += kBlock) {
    std::uint64_t mask = 0;
    for (std::size_t j = 0; j < kBlock; j += 16) {
      const unsigned char* q = p + i + j;
      const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
      const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 1));
      const __m128i tail = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + back));
      const __m128i lone_cr = _mm_andnot_si128(_mm_cmpeq_epi8(next, lf), _mm_cmpeq_epi8(here, cr));
      const __m128i key = _mm_and_si128(_mm_cmpeq_epi8(here, first), _mm_cmpeq_epi8(tail, last));
      const __m128i hit = _mm_or_si128(_mm_or_si128(lone_cr, key), _mm_cmpeq_epi8(here, ctrl_z));
      mask |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(hit))) << j;
    }
    std::size_t at;
    if (mask != 0 && first_in_block(p, i, mask, end, text, at)) return at;
  }
  return byte_by_byte(p, i, to, end, text);
}
#else
bool have_sse2() {
  return false;
}
std::size_t sse2(const char* data, std::size_t from, std::size_t to, std::size_t end,
                 std::string_view text) {
  return plain(data, from, to, end, text);
}
#endif

#if defined(__x86_64__)
bool have_avx2() {
  return __builtin_cpu_supports("avx2");
}

__attribute__((target("avx2"))) std::size_t avx2(const char* data, std::size_t from, std::size_t to,
                                                 std::size_t end, std::string_view text) {
  if (text.empty()) return from;
  const unsigned char* p = bytes(data);
  const __m256i cr = _mm256_set1_epi8('\r'), lf = _mm256_set1_epi8('\n'),
                ctrl_z = _mm256_set1_epi8(static_cast<char>(kCtrlZ)),
                first = _mm256_set1_epi8(text.front()), last = _mm256_set1_epi8(text.back());
  const std::size_t back = text.size() - 1;
  std::size_t i = from;
  for (const std::size_t stop = blocks_end(from, to, end, text.size()); i < stop; i += kBlock) {
    // Two vectors a block, joined before the one branch: nearly every block has no hit.
    __m256i hits[2];
    for (int half = 0; half < 2; ++half) {
      const unsigned char* q = p + i + 32 * half;
      const __m256i here = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q));
      const __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + 1));
      const __m256i tail = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + back));
      const __m256i lone_cr =
          _mm256_andnot_si256(_mm256_cmpeq_epi8(next, lf), _mm256_cmpeq_epi8(here, cr));
      const __m256i key =
          _mm256_and_si256(_mm256_cmpeq_epi8(here, first), _mm256_cmpeq_epi8(tail, last));
      hits[half] = _mm256_or_si256(_mm256_or_si256(lone_cr, key), _mm256_cmpeq_epi8(here, ctrl_z));
    }
    const __m256i any = _mm256_or_si256(hits[0], hits[1]);
    if (__builtin_expect(_mm256_testz_si256(any, any), 1)) continue;
    const std::uint64_t mask =
        static_cast<std::uint32_t>(_mm256_movemask_epi8(hits[0])) |
        static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(hits[1]))) << 32;
    std::size_t at;
    if (first_in_block(p, i, mask, end, text, at)) return at;
  }
  return byte_by_byte(p, i, to, end, text);
}
#else
bool have_avx2() {
  return false;
}
std::size_t avx2(const char* data, std::size_t from, std::size_t to, std::size_t end,
                 std::string_view text) {
  return sse2(data, from, to, end, text);
}
#endif

}  // namespace candidate_impl

std::size_t find_candidate(const char* data, std::size_t from, std::size_t to, std::size_t end,
                           std::string_view text) {
  static const candidate_impl::Way way = candidate_impl::have_avx2()   ? candidate_impl::avx2
                                         : candidate_impl::have_sse2() ? candidate_impl::sse2
                                                                       : candidate_impl::plain;
  return way(data, from, to, end, text);
}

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

std::uint64_t first_offset_to_read(int fd, std::string_view text,
                                   const FileSearchSettings& settings) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) < settings.threshold) {
    return 0;
  }
  return candidate_impl::first_offset_in(fd, static_cast<std::size_t>(st.st_size), text, settings);
}
