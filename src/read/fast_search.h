// Searching a long regular log for the first place at which the exact line reader must
// look: the chunks of the file are scanned in file order with the candidate filter (see
// candidate_filter.h) by several workers, from one mapping of the log, or from the disk
// (file_is_cold) by two, each reading its chunk a slice at a time into a buffer of its own.
// Also how the reader cuts the log into the pieces it delivers, which the search must
// know to tell the reader where the piece that holds such a place starts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "log/candidate_filter.h"
#include "log/line_source.h"
#include "platform/files.h"
#include "platform/mapped_file.h"

struct FileSearchSettings {
  // Smaller files are read straight through by the reader. Below two chunks there is
  // nothing to share among workers, and the reader is as fast as the mapping there
  // (within half a millisecond on logs of 1 to 4 MB); from 8 MB on the mapping wins.
  std::uint64_t threshold = 8 << 20;
  // What a worker takes at a time, and the reader maps, rounded up to a multiple of
  // map_alignment(); the peak memory is about the reader's chunk and one more.
  std::size_t chunk = 4 << 20;
  // How many workers search at most; 0 for one per usable CPU, at most kMaxWorkers.
  unsigned workers = 0;
  // After this many searches within one chunk, the reader has the next chunk's
  // candidates listed ahead of it (lookahead.h); 0 for never. A plain stretch of log
  // takes one search a chunk; the days the bulletin shows take thousands.
  std::size_t lookahead_after = 64;
  // Read the chunks into buffers instead of mapping them, as a log from the disk is read
  // (by at most kColdWorkers workers).
  bool read_chunks = false;
};

// Beyond eight workers the memory bus is full: more workers only cost.
constexpr unsigned kMaxWorkers = 8;
// On a log that must come from the disk (file_is_cold), two workers keep the disk busy;
// more only make them wait for each other.
constexpr unsigned kColdWorkers = 2;

// How many workers a search uses: the CPUs this process may run on (or settings.workers
// when set), at most kMaxWorkers.
unsigned search_workers(const FileSearchSettings& settings = {});

// The chunk size in use: settings.chunk rounded up to whole map_alignment() units.
std::size_t chunk_size(const FileSearchSettings& settings);

// Chunk |index| of a log of |size| bytes, mapped with a margin of at least
// kChunkMargin bytes on each side (as far as the log reaches), so that a text or a run
// of CRs across the chunk's edges is judged from the bytes themselves.
constexpr std::size_t kChunkMargin = 512;
// The longest text searched for in place; the date key has at most 79 characters.
constexpr std::size_t kMaxSearchText = 128;
// A worker on a mapped log searches a chunk's first and last kChunkEdge bytes in a copy,
// read with their margins, so that it maps no page outside its own chunk.
constexpr std::size_t kChunkEdge = 4096;
struct MappedChunk {
  MappedPiece piece;
  std::uint64_t base = 0;          // the log offset of piece.data[0]
  std::uint64_t from = 0, to = 0;  // the chunk itself
  std::uint64_t end() const { return base + piece.size; }
  const char* at(std::uint64_t offset) const { return piece.data + (offset - base); }
};
bool map_chunk(FileHandle file, std::uint64_t size, std::size_t chunk, std::uint64_t index,
               bool load_now, MappedChunk& mapped);
void unmap_chunk(MappedChunk& mapped);

// The first candidate for |text| in [from, to) of a mapped chunk (or the one given with
// hit_known), and where the piece that holds it starts, when the mapping shows it
// (|floor|, at or before |from|, is where a piece is known to start). Plain code on the
// mapped bytes: run it with run_guarded.
constexpr std::uint64_t kPieceUnknown = ~std::uint64_t{0};
struct ChunkSearch {
  const MappedChunk* chunk;
  std::uint64_t from = 0, to = 0;  // within [chunk->from, chunk->to)
  std::uint64_t floor = 0;
  CandidateText text;
  std::uint64_t hit = 0;                // the candidate, or |to|
  std::uint64_t piece = kPieceUnknown;  // where its piece starts
  bool hit_known = false;               // |hit| is given: only its piece is looked for
};
void search_chunk(void* context);
// Where the piece that holds |hit| starts, or kPieceUnknown when its line starts before
// the mapping and before |floor|; as search_chunk finds it, and like it run guarded.
std::uint64_t piece_holding_hit(const MappedChunk& chunk, std::uint64_t floor, std::uint64_t hit);

// What a search found in [from, size) of the log.
struct SearchHit {
  std::uint64_t at = 0;     // the first candidate, or the log's size when there is none
  std::uint64_t piece = 0;  // where the piece that holds it starts, when piece_known
  bool piece_known = false;
  bool failed = false;  // the log could not be mapped, or shrank: nothing is known
};

// The first candidate for |text| at or after |from| in a log of |size| bytes, found by the
// workers, chunk by chunk from the chunk that holds |from|. |floor| (at most |from|) is
// where a piece is known to start, with no candidate in [floor, from).
SearchHit search_log(FileHandle file, std::uint64_t size, std::uint64_t from, std::uint64_t floor,
                     const CandidateText& text, const FileSearchSettings& settings);

// The reader's pieces. A line is delivered in pieces of at most kLineMax characters: a
// piece ends after a line feed, after its kLineMax-th character that is not a CR, at the
// first Ctrl-Z (which ends the log) or at the end of the log; CRs are dropped.
namespace pieces {

constexpr char kCtrlZ = 0x1A;

// The offset of the last line feed in data[0, size), or -1.
long long last_line_feed(const char* data, std::size_t size);

// Where the piece that holds data[target] starts, walking from data[0], the start of a
// piece, through bytes that hold no line feed or Ctrl-Z before |target|.
std::size_t start_holding(const char* data, std::size_t target);

// How far a piece has come: still open (every byte given was used), whole (a line feed
// or kLineMax characters), or ended by a Ctrl-Z.
enum class End : unsigned char { kOpen, kWhole, kCtrlZ };

// Adds to the piece being built in line[0, n) what data[0, size) holds for it; returns
// how many bytes it used, and in |end| how far the piece has come.
std::size_t take(const char* data, std::size_t size, char* line, std::size_t& n, End& end);

}  // namespace pieces
