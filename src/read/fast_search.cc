#include "read/fast_search.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "read/candidate_filter.h"
#include "read/pieces.h"

unsigned search_workers(const FileSearchSettings& settings) {
  const unsigned wanted = settings.workers != 0 ? settings.workers : usable_cpus();
  return std::clamp(wanted, 1u, kMaxWorkers);
}

unsigned search_workers_for(const FileSearchSettings& settings, std::uint64_t bytes) {
  const unsigned most = search_workers(settings);
  if (settings.workers != 0 || settings.least_per_worker == 0) return most;
  const std::uint64_t paying = bytes / settings.least_per_worker;
  return static_cast<unsigned>(std::clamp<std::uint64_t>(paying, 1, most));
}

std::size_t chunk_size(const FileSearchSettings& settings) {
  const std::size_t unit = map_alignment();
  const std::size_t least = std::max(unit, kChunkMargin);
  return std::max(least, (settings.chunk + unit - 1) / unit * unit);
}

namespace {

// The first candidate any worker has found so far, and where its piece starts. Workers
// offer what they find; the search reads the result after they are joined.
class FirstFound {
 public:
  explicit FirstFound(std::uint64_t none) : at_(none) {}

  void offer(std::uint64_t at, PieceStart start) {
    const std::lock_guard<std::mutex> hold(lock_);
    if (at < at_.load(std::memory_order_relaxed)) {
      at_.store(at, std::memory_order_relaxed);
      piece_start_ = start;
    }
  }
  // Whether a candidate before |offset| has been found. Relaxed: a worker only asks
  // whether it may stop early, and an answer that comes late costs it some work but
  // changes no result.
  bool before(std::uint64_t offset) const { return at_.load(std::memory_order_relaxed) < offset; }
  // Once the workers are joined (which orders their offers before this).
  std::uint64_t at() const { return at_.load(std::memory_order_relaxed); }
  PieceStart piece_start() const { return piece_start_; }

 private:
  std::atomic<std::uint64_t> at_;
  PieceStart piece_start_;  // with at_, under lock_
  std::mutex lock_;
};

// What the workers of one search_log share: what is searched, the next chunk to take,
// and the first candidate found so far. Every worker may call everything here.
struct WorkerSearch {
  FileHandle file;
  std::uint64_t size;
  std::uint64_t from;
  std::uint64_t floor;
  CandidateText text;
  std::size_t chunk;
  std::uint64_t chunks;                   // the last chunk's index + 1
  std::atomic<std::uint64_t> next_chunk;  // each chunk is taken by one worker
  std::atomic<bool> failed{false};        // a worker could not read its chunk
  FirstFound first;
  // [base(), size) of the log, mapped once for all workers: a mapping per chunk would
  // have them wait for each other on the process's address space.
  MappedRange mapping;
  // How much of a chunk a mapping worker scans between two looks at whether an earlier
  // chunk has won: kSlice, or the whole chunk for a worker alone, whom no other can
  // forestall (each new start costs it the loads it had in flight, 1 to 3% on one CPU).
  std::size_t slice = 0;

  // Where the first chunk searched starts: the start of |mapping|.
  std::uint64_t base() const { return from / chunk * chunk; }
  void found(std::uint64_t at, PieceStart start) { first.offer(at, start); }
  // Whether a chunk before the one that starts at |start| has a candidate.
  bool earlier_found(std::uint64_t start) const { return first.before(start); }
  // The next chunk for a worker, [from, to); false when there is none left, or when an
  // earlier chunk has a candidate already (chunks are taken in file order).
  bool take_chunk(std::uint64_t& chunk_from, std::uint64_t& chunk_to) {
    const std::uint64_t c = next_chunk.fetch_add(1);
    if (c >= chunks || failed) return false;
    chunk_from = c * chunk;
    if (earlier_found(chunk_from)) return false;
    chunk_to = std::min<std::uint64_t>(chunk_from + chunk, size);
    return true;
  }
};

// Within a chunk, how often a worker asks whether an earlier chunk has already won.
constexpr std::size_t kSlice = 256 << 10;
// What a reading worker reads at a time: the kernel copies 1 MiB reads faster than
// smaller ones (11.3 against 8.3 GB/s for 256 KiB, one worker reading bench/run's plain
// 1 GB log from the page cache on one of the 15 CPUs), and they stay in the CPU's cache.
constexpr std::size_t kReadSlice = 1 << 20;
constexpr std::size_t kPage = 4096;

}  // namespace

void ChunkSearch::operator()() {
  const MappedChunk& m = *chunk;
  piece_start = std::nullopt;
  hit = known_hit
            ? *known_hit
            : m.base + find_candidate(m.range.data, static_cast<std::size_t>(from - m.base),
                                      static_cast<std::size_t>(to - m.base), m.range.size, text);
  if (hit < to) piece_start = pieces::StartFinder(m.range.data, m.base, floor).holding(hit);
}

namespace {

// The margins hold what the filter reads around a chunk: the bytes a run of CRs may join
// before it, and a text that starts in the chunk and ends past it.
static_assert(kChunkMargin >= kCandidateReach + kMaxSearchText);

// Reads [offset, offset + size) of the log into |to|; false when it cannot all be read
// (the log has shrunk, or the disk failed).
bool read_fully(FileHandle file, char* to, std::size_t size, std::uint64_t offset) {
  int error = 0;
  for (std::size_t got = 0; got < size;) {
    const long long n = read_at(file, to + got, size - got, offset + got, error);
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

// Searches [from, to) of the log in |bytes|, a copy of |size| bytes of it from |base|.
ChunkSearch search_copied(const WorkerSearch& search, const char* bytes, std::size_t size,
                          std::uint64_t base, std::uint64_t from, std::uint64_t to) {
  const MappedChunk view{.range = {bytes, size}, .base = base, .from = from, .to = to};
  ChunkSearch scan{
      .chunk = &view, .from = from, .to = to, .floor = search.floor, .text = search.text};
  scan();
  scan.chunk = nullptr;  // the view goes here
  return scan;
}

// The same, for a log from the disk: each chunk is read, a slice at a time, into the
// worker's own buffer, in the order the disk likes and as cat would leave the page cache.
void read_worker(WorkerSearch& search) {
  // The buffer starts on a page: the kernel copies into it at half the speed when it
  // does not (4.9 against 8.3 GB/s, measured as the 1 MiB reads above).
  std::vector<char> storage;
  try {
    storage.resize(kReadSlice + 2 * chunk_margin() + kPage);
  } catch (const std::bad_alloc&) {
    search.failed = true;
    return;
  }
  char* const buffer =
      storage.data() + (kPage - reinterpret_cast<std::uintptr_t>(storage.data()) % kPage) % kPage;
  for (std::uint64_t from, to; search.take_chunk(from, to);) {
    for (std::uint64_t at = std::max(from, search.from); at < to && !search.earlier_found(from);
         at += kReadSlice) {
      const std::uint64_t slice_end = std::min<std::uint64_t>(at + kReadSlice, to);
      const std::uint64_t base = at >= chunk_margin() ? at - chunk_margin() : 0;
      const std::uint64_t end = std::min<std::uint64_t>(slice_end + chunk_margin(), search.size);
      const std::size_t want = static_cast<std::size_t>(end - base);
      if (!read_fully(search.file, buffer, want, base)) {
        search.failed = true;
        return;
      }
      const ChunkSearch scan = search_copied(search, buffer, want, base, at, slice_end);
      if (scan.hit < scan.to) {
        search.found(scan.hit, scan.piece_start);
        break;
      }
    }
  }
}

// A chunk's first and last kChunkEdge bytes are searched in a copy of them with the
// bytes around them, read with read_at, and only the rest from the mapping: so a worker
// maps its own chunk alone, never a neighbour's pages (a touch maps the whole folio
// around it, up to 2 MiB), and gives back all that it mapped. Memory is then the
// workers' chunks and no more, however their work falls.
static_assert(kChunkEdge >= kCandidateReach && kChunkEdge >= kMaxSearchText);

// A worker's copy of a chunk's edge: a chunk's last kChunkEdge bytes are read with the
// next chunk's first, so that a worker that goes on to that chunk, as one alone always
// does, has its first bytes already.
struct EdgeCopy {
  char bytes[3 * kChunkEdge + kChunkMargin];
  std::uint64_t base = 0, end = 0;  // what |bytes| holds of the log
};

// Searches [from, to) of the log, at most kChunkEdge bytes, in |copy|, which holds at
// least kChunkEdge bytes before it and kChunkMargin after it, as far as the log reaches;
// read again unless it holds them already. False when the log could not be read there.
bool search_copy(WorkerSearch& search, std::uint64_t from, std::uint64_t to, EdgeCopy& copy,
                 ChunkSearch& scan) {
  const std::uint64_t base = from >= kChunkEdge ? from - kChunkEdge : 0;
  const std::uint64_t end = std::min<std::uint64_t>(to + kChunkMargin, search.size);
  if (base < copy.base || end > copy.end) {
    copy.base = base;
    copy.end = std::min<std::uint64_t>(to + kChunkEdge + kChunkMargin, search.size);
    if (!read_fully(search.file, copy.bytes, static_cast<std::size_t>(copy.end - base), base)) {
      copy.end = copy.base;
      return false;
    }
  }
  scan = search_copied(search, copy.bytes, static_cast<std::size_t>(copy.end - copy.base),
                       copy.base, from, to);
  return true;
}

// The largest folio of the page cache (a huge page): a touch maps the whole folio.
constexpr std::uint64_t kLargestFolio = 2 << 20;

// Touches the first byte of each folio in [from, to) of a mapped chunk that starts
// after |from|: run guarded.
void touch_folios(const MappedChunk& chunk, std::uint64_t from, std::uint64_t to) {
  for (std::uint64_t at = (from / kLargestFolio + 1) * kLargestFolio; at < to;
       at += kLargestFolio) {
    (void)*static_cast<const volatile char*>(chunk.at(at));
  }
}

void run_worker(WorkerSearch& search) {
  const MappedRange& whole = search.mapping;
  EdgeCopy copy;
  for (std::uint64_t from, to; search.take_chunk(from, to);) {
    // The chunk's own bytes, as a view of the one mapping that all workers share: the
    // filter reads nothing outside it, since the edges are searched in the copy.
    const MappedChunk view{
        .range = {whole.data + (from - search.base()), static_cast<std::size_t>(to - from)},
        .base = from,
        .from = from,
        .to = to};
    const std::uint64_t start = std::max(from, search.from);
    const std::uint64_t head_end = std::min(from + kChunkEdge, to);
    const std::uint64_t tail = std::max(head_end, to > kChunkEdge ? to - kChunkEdge : 0);
    const std::uint64_t body = std::max(start, head_end);  // [body, tail) is read in place
    ChunkSearch scan{.chunk = &view, .from = to, .to = to, .floor = 0, .text = {}, .hit = to};
    bool read = true;
    if (start < head_end) read = search_copy(search, start, head_end, copy, scan);
    // The pages come in by plain faults, each mapping the folio around it: mapping them
    // in one call (MADV_POPULATE_READ) costs more in the kernel than it saves. But they
    // are all faulted in as the worker starts on the chunk, a touch a folio: so a worker
    // holds its whole chunk from first to last, and the peak memory is the same from run
    // to run instead of depending on how far the workers happen to stand apart.
    if (read && body < tail && scan.hit == scan.to) {
      read = run_guarded([&] { touch_folios(view, body, tail); });
    }
    // Slice by slice, each first asking whether an earlier chunk has already won.
    for (std::uint64_t at = body;
         read && at < tail && scan.hit == scan.to && !search.earlier_found(from);
         at += search.slice) {
      const std::uint64_t slice_end = std::min<std::uint64_t>(at + search.slice, tail);
      scan = ChunkSearch{
          .chunk = &view, .from = at, .to = slice_end, .floor = search.floor, .text = search.text};
      read = run_guarded(scan);
    }
    const std::uint64_t tail_start = std::max(start, tail);
    if (read && scan.hit == scan.to && tail_start < to && !search.earlier_found(from))
      read = search_copy(search, tail_start, to, copy, scan);
    // What has been scanned is given back, so that memory stays flat however long the
    // log.
    advise_range(whole, static_cast<std::size_t>(from - search.base()),
                 static_cast<std::size_t>(to - from), RangeAdvice::kDone);
    if (!read) {
      search.failed = true;
      break;
    }
    if (scan.hit < scan.to) search.found(scan.hit, scan.piece_start);
  }
}

}  // namespace

SearchHit search_log(FileHandle file, std::uint64_t size, std::uint64_t from, std::uint64_t floor,
                     const CandidateText& text, const FileSearchSettings& settings) {
  if (from >= size) return SearchHit{.at = size};
  const std::size_t chunk = chunk_size(settings);
  WorkerSearch search{.file = file,
                      .size = size,
                      .from = from,
                      .floor = std::min(floor, from),
                      .text = text,
                      .chunk = chunk,
                      .chunks = (size + chunk - 1) / chunk,
                      .next_chunk = from / chunk,
                      .failed = false,
                      .first = FirstFound(size),
                      .mapping = {}};
  // A log that must come from the disk is read in the order the disk likes: many
  // workers faulting chunks far apart only wait for each other, and leave the page
  // cache slow for every later reader.
  const bool cold = settings.read_chunks || file_is_cold(file, from, size - from);
  const unsigned wanted = cold ? std::min(search_workers(settings), kColdWorkers)
                               : search_workers_for(settings, size - from);
  const unsigned workers =
      static_cast<unsigned>(std::min<std::uint64_t>(wanted, search.chunks - from / chunk));
  search.slice = workers > 1 ? kSlice : chunk;
  // A log in memory is mapped: copying it costs more than mapping it, even though each
  // chunk given back makes every other worker's CPU flush its address translations. On
  // bench/run's plain 1 GB log in the page cache, on the 15 CPUs of its host, 8 workers
  // took 23 ms mapping and 29 ms reading, 4 took 36 and 40, 2 took 62 and 88 (with the
  // host far busier, reading was the faster by a fifth).
  bool by_reading = cold;
  if (!by_reading) {
    if (map_range(file, search.base(), static_cast<std::size_t>(size - search.base()), false,
                  search.mapping)) {
      advise_range(search.mapping, 0, search.mapping.size, RangeAdvice::kSequential);
    } else {
      by_reading = true;  // no room for it in the address space (ulimit -v): read it
    }
  }
  {
    void (*const work)(WorkerSearch&) = by_reading ? read_worker : run_worker;
    std::vector<std::jthread> helpers;
    for (unsigned i = 1; i < workers; ++i) {
      try {
        helpers.emplace_back([&search, work] { work(search); });
      } catch (const std::system_error&) {
        break;  // fewer threads only make it slower
      }
    }
    work(search);
  }
  unmap_range(search.mapping);
  if (search.failed) return SearchHit{.at = from, .failed = true};
  const std::uint64_t at = search.first.at();
  return SearchHit{.at = at, .piece_start = at < size ? search.first.piece_start() : std::nullopt};
}
