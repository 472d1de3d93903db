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

#include "log/candidate_filter.h"

unsigned search_workers(const FileSearchSettings& settings) {
  const unsigned wanted = settings.workers != 0 ? settings.workers : usable_cpus();
  return std::clamp(wanted, 1u, kMaxWorkers);
}

std::size_t chunk_size(const FileSearchSettings& settings) {
  const std::size_t unit = map_alignment();
  const std::size_t least = std::max(unit, kChunkMargin);
  return std::max(least, (settings.chunk + unit - 1) / unit * unit);
}

namespace {

// The margins hold what the filter reads around a chunk: the bytes a run of CRs may join
// before it, and a text that starts in the chunk and ends past it.
static_assert(kChunkMargin >= kCandidateReach + kMaxSearchText);

std::size_t margin() {
  const std::size_t unit = map_alignment();
  return (kChunkMargin + unit - 1) / unit * unit;
}

}  // namespace

bool map_chunk(FileHandle file, std::uint64_t size, std::size_t chunk, std::uint64_t index,
               bool load_now, MappedChunk& mapped) {
  mapped = MappedChunk{};
  const std::uint64_t from = index * chunk;
  if (from >= size) return false;
  const std::uint64_t to = std::min<std::uint64_t>(from + chunk, size);
  const std::uint64_t base = from >= margin() ? from - margin() : 0;
  const std::uint64_t end = std::min<std::uint64_t>(to + margin(), size);
  MappedPiece piece;
  if (!map_piece(file, base, static_cast<std::size_t>(end - base), load_now, piece)) return false;
  mapped = MappedChunk{.piece = piece, .base = base, .from = from, .to = to};
  return true;
}

void unmap_chunk(MappedChunk& mapped) {
  unmap_piece(mapped.piece);
  mapped = MappedChunk{};
}

namespace pieces {

long long last_line_feed(const char* data, std::size_t size) {
  // Eight bytes at a time: a line is some forty bytes long, and this runs once a hit.
  constexpr std::uint64_t kOnes = 0x0101010101010101ull, kLf = kOnes * '\n';
  std::size_t i = size;
  for (; i >= 8; i -= 8) {
    std::uint64_t word;
    std::memcpy(&word, data + i - 8, 8);
    const std::uint64_t x = word ^ kLf;
    if (((x - kOnes) & ~x & (kOnes << 7)) != 0) break;
  }
  for (; i > 0; --i) {
    if (data[i - 1] == '\n') return static_cast<long long>(i - 1);
  }
  return -1;
}

std::size_t start_holding(const char* data, std::size_t target) {
  std::size_t start = 0;
  // Fewer bytes than a piece's characters: the piece that starts here reaches past them.
  while (target - start >= kLineMax) {
    std::size_t at = start, chars = 0;
    while (chars < kLineMax && at <= target) {
      const std::size_t n = std::min(kLineMax - chars, target + 1 - at);
      std::size_t crs = 0;
      for (std::size_t i = 0; i < n; ++i) crs += data[at + i] == '\r';
      chars += n - crs;
      at += n;
    }
    if (chars < kLineMax || at > target) return start;
    start = at;  // the piece ends after its last character, before |target|
  }
  return start;
}

namespace {

// Copies data[0, size) to |to| up to the first LF, CR or Ctrl-Z, and returns how many
// bytes that was (|size| when there is none). Eight bytes at a time, found and copied in
// one pass: a piece is some forty bytes, for which three calls of memchr and one of
// memcpy cost more than the work.
std::size_t copy_plain(const char* data, std::size_t size, char* to) {
  std::size_t i = 0;
  if constexpr (std::endian::native == std::endian::little) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHigh = kOnes << 7;
    // The high bit of each byte that was zero: exact for the lowest such byte, which is
    // the first in memory.
    const auto zero_bytes = [](std::uint64_t x) { return (x - kOnes) & ~x & kHigh; };
    for (; i + 8 <= size; i += 8) {
      std::uint64_t word;
      std::memcpy(&word, data + i, 8);
      const std::uint64_t hits = zero_bytes(word ^ (kOnes * '\n')) |
                                 zero_bytes(word ^ (kOnes * '\r')) |
                                 zero_bytes(word ^ (kOnes * static_cast<unsigned char>(kCtrlZ)));
      if (hits != 0) {
        const std::size_t plain = static_cast<std::size_t>(std::countr_zero(hits)) / 8;
        for (std::size_t k = 0; k < plain; ++k) to[i + k] = data[i + k];
        return i + plain;
      }
      std::memcpy(to + i, &word, 8);
    }
  }
  for (; i < size; ++i) {
    if (data[i] == '\n' || data[i] == '\r' || data[i] == kCtrlZ) return i;
    to[i] = data[i];
  }
  return size;
}

}  // namespace

std::size_t take(const char* data, std::size_t size, char* line, std::size_t& n, End& end) {
  end = End::kOpen;
  std::size_t used = 0;
  while (used < size && n < kLineMax) {
    const char* src = data + used;
    const std::size_t count = std::min(size - used, kLineMax - n);
    const std::size_t plain = copy_plain(src, count, line + n);
    n += plain;
    used += plain;
    if (plain == count) continue;
    if (src[plain] == kCtrlZ) {
      // Nothing from the first Ctrl-Z on belongs to the log.
      end = End::kCtrlZ;
      return used;
    }
    ++used;
    if (src[plain] == '\r') continue;  // dropped
    line[n++] = '\n';
    end = End::kWhole;
    return used;
  }
  if (n == kLineMax) end = End::kWhole;
  return used;
}

}  // namespace pieces

namespace {

// What the workers share: the next chunk to take, and the first candidate found so far.
struct Search {
  FileHandle file;
  std::uint64_t size;
  std::uint64_t from;
  std::uint64_t floor;
  CandidateText text;
  std::size_t chunk;
  std::uint64_t chunks;  // the last chunk's index + 1
  std::atomic<std::uint64_t> next_chunk;
  std::atomic<std::uint64_t> first_found;
  std::atomic<bool> failed{false};
  // Where the piece that holds first_found starts, when a worker could tell.
  std::uint64_t piece = kPieceUnknown;
  std::mutex found_lock;  // first_found and piece change together
  // [base, size) of the log, mapped once for all workers: a mapping per chunk would have
  // them wait for each other on the process's address space.
  MappedPiece mapping;
  std::uint64_t base;
  // How much of a chunk a mapping worker scans between two looks at whether an earlier
  // chunk has won: kSlice, or the whole chunk for a worker alone, whom no other can
  // forestall (each new start costs it the loads it had in flight, 1 to 3% on one CPU).
  std::size_t slice = 0;

  void found(std::uint64_t at, std::uint64_t piece_start) {
    const std::lock_guard<std::mutex> hold(found_lock);
    if (at < first_found.load()) {
      first_found.store(at);
      piece = piece_start;
    }
  }
  // Whether a chunk before the one that starts at |start| has a candidate.
  bool earlier_found(std::uint64_t start) const {
    return first_found.load(std::memory_order_relaxed) < start;
  }
  // The next chunk for a worker, [from, to); false when there is none left, or when an
  // earlier chunk has a candidate already (chunks are taken in file order).
  bool take_chunk(std::uint64_t& from, std::uint64_t& to) {
    const std::uint64_t c = next_chunk.fetch_add(1);
    if (c >= chunks || failed) return false;
    from = c * chunk;
    if (earlier_found(from)) return false;
    to = std::min<std::uint64_t>(from + chunk, size);
    return true;
  }
};

// Within a chunk, how often a worker asks whether an earlier chunk has already won.
constexpr std::size_t kSlice = 256 << 10;
// What a reading worker reads at a time: the kernel copies 1 MiB reads faster than
// smaller ones (11.3 against 8.3 GB/s for 256 KiB), and they stay in the CPU's cache.
constexpr std::size_t kReadSlice = 1 << 20;
constexpr std::size_t kPage = 4096;

}  // namespace

std::uint64_t piece_holding_hit(const MappedChunk& m, std::uint64_t floor, std::uint64_t hit) {
  // The piece that holds the candidate starts after the last line feed before it, or at
  // |floor| when that is nearer; pieces are counted from there.
  const std::uint64_t low = std::max(m.base, floor);
  const long long lf = pieces::last_line_feed(m.at(low), static_cast<std::size_t>(hit - low));
  std::uint64_t line_start;
  if (lf >= 0) {
    line_start = low + static_cast<std::uint64_t>(lf) + 1;
  } else if (floor >= m.base || m.base == 0) {
    line_start = low;
  } else {
    return kPieceUnknown;  // the line starts before the mapping
  }
  return line_start +
         pieces::start_holding(m.at(line_start), static_cast<std::size_t>(hit - line_start));
}

void search_chunk(void* context) {
  ChunkSearch& s = *static_cast<ChunkSearch*>(context);
  const MappedChunk& m = *s.chunk;
  s.piece = kPieceUnknown;
  if (!s.hit_known) {
    s.hit = m.base + find_candidate(m.piece.data, static_cast<std::size_t>(s.from - m.base),
                                    static_cast<std::size_t>(s.to - m.base), m.piece.size, s.text);
  }
  if (s.hit >= s.to) return;
  s.piece = piece_holding_hit(m, s.floor, s.hit);
}

namespace {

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
ChunkSearch search_copied(const Search& search, const char* bytes, std::size_t size,
                          std::uint64_t base, std::uint64_t from, std::uint64_t to) {
  const MappedChunk view{.piece = {bytes, size}, .base = base, .from = from, .to = to};
  ChunkSearch scan{
      .chunk = &view, .from = from, .to = to, .floor = search.floor, .text = search.text};
  search_chunk(&scan);
  scan.chunk = nullptr;  // the view goes here
  return scan;
}

// The same, for a log from the disk: each chunk is read, a slice at a time, into the
// worker's own buffer, in the order the disk likes and as cat would leave the page cache.
void read_worker(Search& search) {
  // The buffer starts on a page: the kernel copies into it at half the speed when it
  // does not (4.9 against 8.3 GB/s).
  std::vector<char> storage;
  try {
    storage.resize(kReadSlice + 2 * margin() + kPage);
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
      const std::uint64_t base = at >= margin() ? at - margin() : 0;
      const std::uint64_t end = std::min<std::uint64_t>(slice_end + margin(), search.size);
      const std::size_t want = static_cast<std::size_t>(end - base);
      if (!read_fully(search.file, buffer, want, base)) {
        search.failed = true;
        return;
      }
      const ChunkSearch scan = search_copied(search, buffer, want, base, at, slice_end);
      if (scan.hit < scan.to) {
        search.found(scan.hit, scan.piece);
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
bool search_copy(Search& search, std::uint64_t from, std::uint64_t to, EdgeCopy& copy,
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
struct TouchFolios {
  const MappedChunk* chunk;
  std::uint64_t from, to;
};
void touch_folios(void* context) {
  const TouchFolios& t = *static_cast<TouchFolios*>(context);
  for (std::uint64_t at = (t.from / kLargestFolio + 1) * kLargestFolio; at < t.to;
       at += kLargestFolio) {
    (void)*static_cast<const volatile char*>(t.chunk->at(at));
  }
}

void run_worker(Search& search) {
  const MappedPiece& whole = search.mapping;
  EdgeCopy copy;
  for (std::uint64_t from, to; search.take_chunk(from, to);) {
    // The chunk's own bytes, as a view of the one mapping that all workers share: the
    // filter reads nothing outside it, since the edges are searched in the copy.
    const MappedChunk view{
        .piece = {whole.data + (from - search.base), static_cast<std::size_t>(to - from)},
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
      TouchFolios touch{.chunk = &view, .from = body, .to = tail};
      read = run_guarded(touch_folios, &touch);
    }
    // Slice by slice, each first asking whether an earlier chunk has already won.
    for (std::uint64_t at = body;
         read && at < tail && scan.hit == scan.to && !search.earlier_found(from);
         at += search.slice) {
      const std::uint64_t slice_end = std::min<std::uint64_t>(at + search.slice, tail);
      scan = ChunkSearch{
          .chunk = &view, .from = at, .to = slice_end, .floor = search.floor, .text = search.text};
      read = run_guarded(search_chunk, &scan);
    }
    const std::uint64_t tail_start = std::max(start, tail);
    if (read && scan.hit == scan.to && tail_start < to && !search.earlier_found(from))
      read = search_copy(search, tail_start, to, copy, scan);
    // What has been scanned is given back, so that memory stays flat however long the
    // log.
    advise_piece(whole, static_cast<std::size_t>(from - search.base),
                 static_cast<std::size_t>(to - from), PieceAdvice::kDone);
    if (!read) {
      search.failed = true;
      break;
    }
    if (scan.hit < scan.to) search.found(scan.hit, scan.piece);
  }
}

}  // namespace

SearchHit search_log(FileHandle file, std::uint64_t size, std::uint64_t from, std::uint64_t floor,
                     const CandidateText& text, const FileSearchSettings& settings) {
  if (from >= size) return SearchHit{.at = size};
  const std::size_t chunk = chunk_size(settings);
  Search search{.file = file,
                .size = size,
                .from = from,
                .floor = std::min(floor, from),
                .text = text,
                .chunk = chunk,
                .chunks = (size + chunk - 1) / chunk,
                .next_chunk = from / chunk,
                .first_found = size,
                .failed = false,
                .piece = kPieceUnknown,
                .found_lock = {},
                .mapping = {},
                .base = from / chunk * chunk};
  // A log that must come from the disk is read in the order the disk likes: many
  // workers faulting chunks far apart only wait for each other, and leave the page
  // cache slow for every later reader.
  const bool cold = settings.read_chunks || file_is_cold(file, from, size - from);
  const unsigned wanted =
      cold ? std::min(search_workers(settings), kColdWorkers) : search_workers(settings);
  const unsigned workers =
      static_cast<unsigned>(std::min<std::uint64_t>(wanted, search.chunks - from / chunk));
  search.slice = workers > 1 ? kSlice : chunk;
  // A log in memory is mapped: copying it costs more than mapping it, even though each
  // chunk given back makes every other worker's CPU flush its address translations. On
  // 1 GB, 8 workers took 23 ms mapping and 29 ms reading, 4 took 36 and 40, 2 took 62 and
  // 88 (on a far busier host, reading was the faster by a fifth).
  bool by_reading = cold;
  if (!by_reading) {
    if (map_piece(file, search.base, static_cast<std::size_t>(size - search.base), false,
                  search.mapping)) {
      advise_piece(search.mapping, 0, search.mapping.size, PieceAdvice::kSequential);
    } else {
      by_reading = true;  // no room for it in the address space (ulimit -v): read it
    }
  }
  {
    void (*const work)(Search&) = by_reading ? read_worker : run_worker;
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
  unmap_piece(search.mapping);
  if (search.failed) return SearchHit{.at = from, .failed = true};
  SearchHit hit{.at = search.first_found.load()};
  const std::uint64_t piece = search.piece;
  if (hit.at < size && piece != kPieceUnknown) {
    hit.piece = piece;
    hit.piece_known = true;
  }
  return hit;
}
