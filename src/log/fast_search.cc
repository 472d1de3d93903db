#include "log/fast_search.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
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
  for (std::size_t i = size; i > 0; --i) {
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

std::size_t take(const char* data, std::size_t size, char* line, std::size_t& n, bool& ended,
                 bool& ctrl_z) {
  ended = ctrl_z = false;
  std::size_t used = 0;
  while (used < size && n < kLineMax) {
    const char* src = data + used;
    std::size_t count = std::min(size - used, kLineMax - n);
    const char* lf = static_cast<const char*>(std::memchr(src, '\n', count));
    if (lf != nullptr) count = static_cast<std::size_t>(lf - src) + 1;
    const char* z = static_cast<const char*>(std::memchr(src, kCtrlZ, count));
    const std::size_t keep = z != nullptr ? static_cast<std::size_t>(z - src) : count;
    for (std::size_t i = 0; i < keep; ++i) {
      line[n] = src[i];
      n += src[i] != '\r';
    }
    if (z != nullptr) {
      // Nothing from the first Ctrl-Z on belongs to the log.
      ended = ctrl_z = true;
      return used + keep;
    }
    used += count;
    if (lf != nullptr) {
      ended = true;
      return used;
    }
  }
  ended = n == kLineMax;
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
  std::string_view text;
  std::size_t chunk;
  std::uint64_t chunks;  // the last chunk's index + 1
  std::atomic<std::uint64_t> next_chunk;
  std::atomic<std::uint64_t> first_found;
  std::atomic<bool> failed{false};
  // Where the piece that holds first_found starts, or ~0 when no worker could tell.
  std::uint64_t piece = ~std::uint64_t{0};
  std::mutex found_lock;  // first_found and piece change together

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
};

// Within a chunk, how often a worker asks whether an earlier chunk has already won.
constexpr std::size_t kSlice = 256 << 10;

// One chunk's scan: plain code on the mapped bytes, so that a page that cannot be read
// can cut it off (see run_guarded).
struct ChunkScan {
  Search* search;
  const MappedChunk* mapped;
  std::uint64_t hit;    // the first candidate, or the chunk's end
  std::uint64_t piece;  // where its piece starts, or ~0 when the mapping cannot tell
};

void scan_chunk(void* context) {
  ChunkScan& s = *static_cast<ChunkScan*>(context);
  const MappedChunk& m = *s.mapped;
  const Search& search = *s.search;
  const char* data = m.piece.data;
  const std::uint64_t start = std::max(m.from, search.from);
  s.hit = m.to;
  for (std::uint64_t at = start; at < m.to && !search.earlier_found(m.from); at += kSlice) {
    const std::uint64_t slice_end = std::min<std::uint64_t>(at + kSlice, m.to);
    const std::size_t candidate =
        find_candidate(data, static_cast<std::size_t>(at - m.base),
                       static_cast<std::size_t>(slice_end - m.base), m.piece.size, search.text);
    if (m.base + candidate < slice_end) {
      s.hit = m.base + candidate;
      break;
    }
  }
  s.piece = ~std::uint64_t{0};
  if (s.hit == m.to) return;
  // The piece that holds the candidate starts after the last line feed before it, or at
  // |floor| when that is nearer; pieces are counted from there.
  const std::uint64_t low = std::max(m.base, search.floor);
  const long long lf = pieces::last_line_feed(m.at(low), static_cast<std::size_t>(s.hit - low));
  std::uint64_t line_start;
  if (lf >= 0) {
    line_start = low + static_cast<std::uint64_t>(lf) + 1;
  } else if (search.floor >= m.base || m.base == 0) {
    line_start = low;
  } else {
    return;  // the line starts before the mapping: the reader finds where
  }
  s.piece = line_start +
            pieces::start_holding(m.at(line_start), static_cast<std::size_t>(s.hit - line_start));
}

void run_worker(Search& search) {
  for (;;) {
    const std::uint64_t c = search.next_chunk.fetch_add(1);
    if (c >= search.chunks || search.failed) break;
    if (search.earlier_found(c * search.chunk)) break;  // chunks are taken in file order
    MappedChunk mapped;
    if (!map_chunk(search.file, search.size, search.chunk, c, false, mapped)) {
      search.failed = true;
      break;
    }
    // The chunk's pages are mapped in one call, not fault by fault.
    advise_piece(mapped.piece, 0, mapped.piece.size, PieceAdvice::kLoadNow);
    const std::uint64_t to = mapped.to;
    ChunkScan scan{&search, &mapped, to, 0};
    const bool read = run_guarded(scan_chunk, &scan);
    unmap_chunk(mapped);
    if (!read) {
      search.failed = true;
      break;
    }
    if (scan.hit < to) search.found(scan.hit, scan.piece);
  }
}

}  // namespace

SearchHit search_log(FileHandle file, std::uint64_t size, std::uint64_t from, std::uint64_t floor,
                     std::string_view text, const FileSearchSettings& settings) {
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
                .piece = ~std::uint64_t{0},
                .found_lock = {}};
  const unsigned workers = static_cast<unsigned>(
      std::min<std::uint64_t>(search_workers(settings), search.chunks - from / chunk));
  {
    std::vector<std::jthread> helpers;
    for (unsigned i = 1; i < workers; ++i) {
      try {
        helpers.emplace_back([&search] { run_worker(search); });
      } catch (const std::system_error&) {
        break;  // fewer threads only make it slower
      }
    }
    run_worker(search);
  }
  if (search.failed) return SearchHit{.at = from, .failed = true};
  SearchHit hit{.at = search.first_found.load()};
  const std::uint64_t piece = search.piece;
  if (hit.at < size && piece != ~std::uint64_t{0}) {
    hit.piece = piece;
    hit.piece_known = true;
  }
  return hit;
}
