// Where the exact line reader must start to look for a text in a long regular log:
// the file is scanned in place by several workers with the candidate filter (see
// candidate_filter.h), and the reader may pass over every whole line before the first
// candidate without reading it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/files.h"

struct FileSearchSettings {
  // Smaller files are read straight through by the reader. Below two chunks there is
  // nothing to share among workers, and the reader is as fast as the mapping there
  // (within half a millisecond on logs of 1 to 4 MB); from 8 MB on the mapping wins.
  std::uint64_t threshold = 8 << 20;
  // What one worker scans and then gives back, a multiple of the page size; the peak
  // memory is at most the number of workers times this.
  std::size_t chunk = 4 << 20;
};

// For a regular file of at least settings.threshold bytes: the offset of the start of
// the last whole line before the first candidate in the file (or before its end), from
// which the exact reader finds what it would find from the first byte. 0 for any other
// file, and whenever the file cannot be mapped or shrinks while it is scanned.
//
// Chunks are scanned in file order by as many workers as the CPUs this process may run
// on (at most kMaxWorkers); a worker stops as soon as an earlier chunk has a candidate.
std::uint64_t first_offset_to_read(FileHandle file, std::string_view text,
                                   const FileSearchSettings& settings = {});

// Beyond eight workers the memory bus is full, and each chunk given back interrupts
// every other worker to flush its address translations: more workers only cost.
constexpr unsigned kMaxWorkers = 8;

// How many workers first_offset_to_read would use: the CPUs in this process's affinity
// mask, at most kMaxWorkers.
unsigned search_workers();

namespace candidate_impl {
// first_offset_to_read for a file taken to be |size| bytes long, whatever it holds now:
// a file that has shrunk since is the one that gives a mapping trouble.
std::uint64_t first_offset_in(int fd, std::size_t size, std::string_view text,
                              const FileSearchSettings& settings);
}  // namespace candidate_impl
