/*
 * Maps one chunk of a log with margins clipped to the log's ends, and gives the mapping back.
 */
#include "read/mapped_chunk.h"

#include <algorithm>

std::size_t chunk_margin() {
  const std::size_t unit = map_alignment();
  // Rounds up: with a unit of 4096, (512 + 4095) / 4096 is 1, so the margin is 4096.
  return (kChunkMargin + unit - 1) / unit * unit;
}

bool map_chunk(FileHandle file, std::uint64_t size, std::size_t chunk, std::uint64_t index,
               bool load_now, MappedChunk& mapped) {
  // A mapping still held in |mapped| is not given back here, so callers unmap first.
  mapped = MappedChunk{};
  const std::uint64_t from = index * chunk;
  if (from >= size) return false;
  const std::uint64_t to = std::min<std::uint64_t>(from + chunk, size);
  // The offsets are unsigned: without the test, the first chunk's base would wrap round.
  const std::uint64_t base = from >= chunk_margin() ? from - chunk_margin() : 0;
  const std::uint64_t end = std::min<std::uint64_t>(to + chunk_margin(), size);
  MappedRange range;
  if (!map_range(file, base, static_cast<std::size_t>(end - base), load_now, range)) return false;
  mapped = MappedChunk{.range = range, .base = base, .from = from, .to = to};
  return true;
}

void unmap_chunk(MappedChunk& mapped) {
  unmap_range(mapped.range);
  mapped = MappedChunk{};
}
