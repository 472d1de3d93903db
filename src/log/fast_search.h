// Where the exact line reader must start to look for a text in the board's log.
//
// Up to the first place where a line could hold the text (its raw bytes do) or where
// something unusual stands (a Ctrl-Z, which ends the log, or a CR not followed by LF,
// which joins the text around it once dropped), a line's text is its bytes less the CR
// of its CR LF. No whole line before that place holds the text, so the reader may pass
// over them all without reading them one at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// The first offset in [from, to) of |data| at which the exact reader must look: where
// |text| starts and ends before |end|, a Ctrl-Z stands, or a CR stands that is not
// followed by LF before |end|; |to| when there is none. Reads only [from, end), with
// from <= to <= end. A vectorised filter tests the first and last byte of |text| and the
// unusual bytes in one pass; only its candidates are compared in full.
std::size_t find_candidate(const char* data, std::size_t from, std::size_t to, std::size_t end,
                           std::string_view text);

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
std::uint64_t first_offset_to_read(int fd, std::string_view text,
                                   const FileSearchSettings& settings = {});

// Beyond eight workers the memory bus is full, and each chunk given back interrupts
// every other worker to flush its address translations: more workers only cost.
constexpr unsigned kMaxWorkers = 8;

// How many workers first_offset_to_read would use: the CPUs in this process's affinity
// mask, at most kMaxWorkers.
unsigned search_workers();

// The ways of filtering, each giving find_candidate's answer; find_candidate takes the
// fastest the processor has. Exposed for the tests.
namespace candidate_impl {
using Way = std::size_t (*)(const char*, std::size_t, std::size_t, std::size_t, std::string_view);
std::size_t plain(const char*, std::size_t, std::size_t, std::size_t, std::string_view);
std::size_t sse2(const char*, std::size_t, std::size_t, std::size_t, std::string_view);
std::size_t avx2(const char*, std::size_t, std::size_t, std::size_t, std::string_view);
bool have_sse2();
bool have_avx2();
// first_offset_to_read for a file taken to be |size| bytes long, whatever it holds now:
// a file that has shrunk since is the one that gives a mapping trouble.
std::uint64_t first_offset_in(int fd, std::size_t size, std::string_view text,
                              const FileSearchSettings& settings);
}  // namespace candidate_impl
