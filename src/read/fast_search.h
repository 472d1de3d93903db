// Searching a long regular log for the first place at which the exact line reader must
// look: the chunks of the file are scanned in file order with the candidate filter (see
// candidate_filter.h) by several workers, from one mapping of the log, or from the disk
// (file_is_cold) by two, each reading its chunk a slice at a time into a buffer of its own.
// Each hit comes with where the piece that holds it starts (pieces.h), when that
// can be told from the bytes searched.
//
// search_log is called by the reader's thread and returns when its workers are done:
// they share nothing with the caller afterwards. The rest are plain functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/files.h"
#include "read/candidate_filter.h"
#include "read/mapped_chunk.h"
#include "read/pieces.h"

struct FileSearchSettings {
  // Smaller files are read straight through by the reader. Below two chunks there is
  // nothing to share among workers, and the reader is as fast as the mapping there
  // (within half a millisecond on brevonta-loggen logs of 1 to 4 MB, on all 15 CPUs of
  // the bench's host); from 8 MB on the mapping wins.
  std::uint64_t threshold = 8 << 20;
  // What a worker takes at a time, and the reader maps, rounded up to a multiple of
  // map_alignment(); the peak memory is about the reader's chunk and one more.
  std::size_t chunk = 4 << 20;
  // How many workers search at most; 0 for as many as pay (search_workers_for): one per
  // usable CPU, at most kMaxWorkers, and no more than leave each least_per_worker bytes.
  unsigned workers = 0;
  // With workers 0, each worker a search starts has at least this many bytes to search:
  // a thread's start, and the other CPUs' address translations flushed each time a chunk
  // is given back, cost more than a smaller share saves. Measured with bench/run's 16mib
  // and 64mib logs and one of 32 MiB, on all 15 CPUs of a host with a load of 2 to 4,
  // 150 to 300 interleaved runs, medians by the number of workers: 16 MiB (12 MiB to
  // search) 4.8 ms with 1 or 2, 5.3 with 4; 32 MiB 7.4 with 1, 7.3 with 2, 7.0 with 4;
  // 64 MiB 9.2 with 1, 8.1 with 7 or 8. So 16 MiB gets 1 worker, 32 MiB 3, 64 MiB 7, and
  // 1 GB kMaxWorkers as before.
  std::uint64_t least_per_worker = 8 << 20;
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

// How many workers a search may use at most: the CPUs this process may run on (or
// settings.workers when set), at most kMaxWorkers.
unsigned search_workers(const FileSearchSettings& settings = {});

// How many workers a search of |bytes| of a log in memory uses: search_workers, and with
// settings.workers 0 no more than give each settings.least_per_worker bytes, at least one.
// (A search also starts no more workers than it has chunks, and on a cold log at most
// kColdWorkers.)
unsigned search_workers_for(const FileSearchSettings& settings, std::uint64_t bytes);

// The chunk size in use: settings.chunk rounded up to whole map_alignment() units.
std::size_t chunk_size(const FileSearchSettings& settings);

// A worker on a mapped log searches a chunk's first and last kChunkEdge bytes in a copy,
// read with their margins, so that it maps no page outside its own chunk.
constexpr std::size_t kChunkEdge = 4096;

// A search of [from, to) of a mapped chunk, within [chunk->from, chunk->to), for |text|:
// the first candidate, and where its piece starts. With |known_hit| the candidate is
// given (by the lookahead's lists) and only its piece is looked for. Its piece is
// counted from the line's start when the mapping shows it, or from |floor|, a place at
// or before the hit where a piece is known to start, when that is nearer
// (pieces::StartFinder). Plain code on the mapped bytes: run it guarded (mapped_file.h).
struct ChunkSearch {
  const MappedChunk* chunk;
  std::uint64_t from = 0, to = 0;
  std::uint64_t floor = 0;
  CandidateText text;
  std::optional<std::uint64_t> known_hit = std::nullopt;

  std::uint64_t hit = 0;  // the candidate, or |to| when there is none
  PieceStart piece_start = std::nullopt;

  void operator()();
};

// What a search found in [from, size) of the log.
struct SearchHit {
  std::uint64_t at = 0;  // the first candidate, or the log's size when there is none
  PieceStart piece_start = std::nullopt;
  bool failed = false;  // the log could not be mapped, or shrank: nothing is known
};

// The first candidate for |text| at or after |from| in a log of |size| bytes, found by the
// workers, chunk by chunk from the chunk that holds |from|. |floor| (at most |from|) is
// where a piece is known to start, with no candidate in [floor, from).
SearchHit search_log(FileHandle file, std::uint64_t size, std::uint64_t from, std::uint64_t floor,
                     const CandidateText& text, const FileSearchSettings& settings);
