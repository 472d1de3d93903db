// A chunk of a long log, mapped with a margin on each side: what the reader, the
// search's workers and the lookahead's helpers read the log's bytes from. A chunk's
// mapping starts on a page, so |base| may be anywhere in a line: nothing about lines
// or pieces is known from it.
//
// Plain functions and data; a chunk belongs to the thread that mapped it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/files.h"
#include "platform/mapped_file.h"

// Chunk |index| of a log of |size| bytes is mapped with a margin of at least
// kChunkMargin bytes on each side (as far as the log reaches), so that a text or a run
// of CRs across the chunk's edges is judged from the bytes themselves.
constexpr std::size_t kChunkMargin = 512;
// The margin as it is mapped: kChunkMargin rounded up to whole map_alignment() units.
std::size_t chunk_margin();

struct MappedChunk {
  MappedRange range;               // the chunk and its margins
  std::uint64_t base = 0;          // the log offset of range.data[0]
  std::uint64_t from = 0, to = 0;  // the chunk itself
  std::uint64_t end() const { return base + range.size; }
  const char* at(std::uint64_t offset) const { return range.data + (offset - base); }
};

// Maps chunk |index| (of |chunk| bytes) into |mapped|; false, with |mapped| empty, when
// the chunk lies past the log's end or cannot be mapped.
bool map_chunk(FileHandle file, std::uint64_t size, std::size_t chunk, std::uint64_t index,
               bool load_now, MappedChunk& mapped);
// Gives the mapping back and leaves |mapped| empty; nothing to an empty one.
void unmap_chunk(MappedChunk& mapped);
