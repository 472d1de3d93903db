#include "platform/mapped_file.h"

#include <fcntl.h>
#include <sched.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>

namespace {

int fd_of(FileHandle file) {
  return static_cast<int>(file);
}

std::size_t page_size() {
  static const std::size_t size = [] {
    const long page = sysconf(_SC_PAGESIZE);
    return page > 0 ? static_cast<std::size_t>(page) : std::size_t{4096};
  }();
  return size;
}

// A mapped file that shrinks under a reader raises SIGBUS at the first page past its new
// end. A guarded thread jumps back out of its scan; any other SIGBUS is handled as it
// would have been without us.
thread_local sigjmp_buf* t_guard = nullptr;
struct sigaction g_before_us {};

extern "C" void on_bus_error(int sig, siginfo_t* info, void* context) {
  if (sigjmp_buf* guard = t_guard) {
    t_guard = nullptr;
    siglongjmp(*guard, 1);
  }
  if ((g_before_us.sa_flags & SA_SIGINFO) != 0 && g_before_us.sa_sigaction != nullptr) {
    g_before_us.sa_sigaction(sig, info, context);
    return;
  }
  if (g_before_us.sa_handler != SIG_DFL && g_before_us.sa_handler != SIG_IGN) {
    g_before_us.sa_handler(sig);
    return;
  }
  // Returning runs the faulting instruction again, which now ends the run as SIGBUS does.
  signal(sig, SIG_DFL);
  if (info == nullptr || info->si_code <= 0) raise(sig);  // sent, not raised by a fault
}

void install_bus_handler() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction on_bus {};
    on_bus.sa_sigaction = on_bus_error;
    // Not blocked while it runs: the jump leaves the handler without restoring the mask,
    // which keeps sigsetjmp from saving and restoring it on every guarded call.
    on_bus.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&on_bus.sa_mask);
    sigaction(SIGBUS, &on_bus, &g_before_us);
  });
}

// [from, from + size) rounded out to whole pages, within a range that starts on a page.
void page_range(const MappedRange& range, std::size_t from, std::size_t size, bool inward,
                char*& start, std::size_t& length) {
  const std::size_t page = page_size();
  const std::size_t end = std::min(from + size, range.size);
  std::size_t first = inward ? (from + page - 1) / page * page : from / page * page;
  std::size_t last = inward ? end / page * page : (end + page - 1) / page * page;
  if (inward && end == range.size) last = (end + page - 1) / page * page;  // the range's tail
  start = const_cast<char*>(range.data) + first;
  length = last > first ? last - first : 0;
}

}  // namespace

std::size_t map_alignment() {
  return page_size();
}

bool map_range(FileHandle file, std::uint64_t offset, std::size_t size, bool load_now,
               MappedRange& range) {
  range = MappedRange{};
  if (size == 0 || offset % page_size() != 0) return false;
  install_bus_handler();
  void* map = mmap(nullptr, size, PROT_READ, MAP_SHARED | (load_now ? MAP_POPULATE : 0),
                   fd_of(file), static_cast<off_t>(offset));
  if (map == MAP_FAILED) return false;
  range = MappedRange{static_cast<const char*>(map), size};
  return true;
}

void unmap_range(MappedRange& range) {
  if (range.data != nullptr) munmap(const_cast<char*>(range.data), range.size);
  range = MappedRange{};
}

void advise_range(const MappedRange& range, std::size_t from, std::size_t size,
                  RangeAdvice advice) {
  if (range.data == nullptr || from >= range.size || size == 0) return;
  char* start = nullptr;
  std::size_t length = 0;
  page_range(range, from, size, advice == RangeAdvice::kDone, start, length);
  if (length == 0) return;
  switch (advice) {
    case RangeAdvice::kSequential:
      madvise(start, length, MADV_SEQUENTIAL);
#ifdef MADV_HUGEPAGE
      // Pages that must come from the disk then come in 2 MiB folios. Without it, the
      // read-ahead of a fault at the start of a cold log brings single pages for its
      // first 24 MiB, and every later reader of the log maps them a few at a time (a
      // warm rg took 1,315 faults after us, 1,050 after cat, 911 with this). Where there
      // are no huge pages the call is refused, and nothing else changes.
      madvise(start, length, MADV_HUGEPAGE);
#endif
      break;
    case RangeAdvice::kWillNeed:
      madvise(start, length, MADV_WILLNEED);
      break;
    case RangeAdvice::kLoadNow:
#ifdef MADV_POPULATE_READ
      madvise(start, length, MADV_POPULATE_READ);
#endif
      break;
    case RangeAdvice::kDone:
      madvise(start, length, MADV_DONTNEED);
      break;
  }
}

void read_ahead(FileHandle file, std::uint64_t offset, std::uint64_t size) {
  if (size == 0) return;
  posix_fadvise(fd_of(file), static_cast<off_t>(offset), static_cast<off_t>(size),
                POSIX_FADV_WILLNEED);
}

bool file_is_cold(FileHandle file, std::uint64_t offset, std::uint64_t size) {
  constexpr int kSamples = 64;
  const std::size_t page = page_size();
  const std::uint64_t first = offset / page * page;
  if (size == 0 || size / page < kSamples) return false;  // too small to matter
  const std::size_t length = static_cast<std::size_t>(offset + size - first);
  void* map = mmap(nullptr, length, PROT_READ, MAP_SHARED, fd_of(file), static_cast<off_t>(first));
  if (map == MAP_FAILED) return false;
  int resident = 0;
  for (int i = 0; i < kSamples; ++i) {
    const std::size_t at = (length / kSamples * i + length / kSamples / 2) / page * page;
    unsigned char in_memory = 0;
    if (mincore(static_cast<char*>(map) + at, page, &in_memory) != 0) {
      munmap(map, length);
      return false;
    }
    resident += in_memory & 1;
  }
  munmap(map, length);
  if (resident >= kSamples / 2) return false;
  if (resident > 0) return true;
  // Linux tells a file's pages only to those who own it or may write it, and reports
  // none for everyone else: then nothing is known.
  struct stat st {};
  if (fstat(fd_of(file), &st) != 0) return false;
  if (geteuid() == 0 || st.st_uid == geteuid()) return true;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd_of(file));
  return faccessat(AT_FDCWD, path, W_OK, AT_EACCESS) == 0;
}

long long read_at(FileHandle file, void* buffer, std::size_t size, std::uint64_t offset,
                  int& error) {
  for (;;) {
    const ssize_t got = pread(fd_of(file), buffer, size, static_cast<off_t>(offset));
    if (got >= 0) return got;
    if (errno != EINTR) {
      error = errno;
      return -1;
    }
  }
}

unsigned usable_cpus() {
  // The affinity mask, not the machine's core count: taskset and cpusets limit it.
  for (int cpus = 1024; cpus <= (1 << 16); cpus *= 4) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) return 1;
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    const int got = sched_getaffinity(0, size, set);
    const int count = got == 0 ? CPU_COUNT_S(size, set) : 0;
    CPU_FREE(set);
    if (got == 0) return static_cast<unsigned>(std::max(count, 1));
    if (errno != EINVAL) break;
  }
  return 1;
}

bool run_guarded(void (*scan)(void* context), void* context) {
  install_bus_handler();
  sigjmp_buf guard;
  if (sigsetjmp(guard, 0) != 0) return false;  // the handler has cleared t_guard
  t_guard = &guard;
  scan(context);
  t_guard = nullptr;
  return true;
}
