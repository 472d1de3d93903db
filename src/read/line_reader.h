// Reads the board's log, as the board's DOS text is read on every host: every CR byte is
// dropped wherever it stands, the first Ctrl-Z ends the log, and a line longer than 199
// characters arrives in pieces of 199.
//
// A long regular log (see FileSearchSettings) is read in place from its mapping, a chunk
// at a time, and a search passes over every piece before the first place that could
// hold the text: nearby in the reader's own chunk, further on by several workers at
// once (fast_search.h). Each search starts from where the last one stopped. Where the
// searches come thick, the next chunks' hits are listed ahead by helper threads, with
// their pieces (lookahead.h). Lines passed over are not copied. Anything else (a pipe,
// a device, a small file, a log that shrinks under its mapping) is read through one
// fixed buffer with read_some, and a search passes over only what that buffer holds,
// so a pipe is never read further than the scan needs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "log/line_source.h"
#include "platform/files.h"
#include "read/fast_search.h"
#include "read/lookahead.h"

class LineReader final : public LineSource {
 public:
  // The buffer is fixed: memory does not grow with the log.
  static constexpr std::size_t kBufferSize = 128 * 1024;

  // |file| stays the caller's, open as long as the reader is: its helper threads may
  // still read it until the reader is gone.
  explicit LineReader(FileHandle file, const FileSearchSettings& search = {})
      : file_(file), search_(search) {}
  ~LineReader() override;
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  void rewind() override;
  bool read_line(char (&line)[kLineBufferSize]) override;
  bool at_end() const override { return end_; }
  bool delivered_any() const override { return delivered_; }
  void skip_lines_without(const char* text, std::size_t length) override;

  // The errno of a failed read, or 0. A failed read ends the log like its end does.
  int error() const { return error_; }

  // Whether lines now come from the mapping (for the tests).
  bool reads_mapped() const { return mapped_; }

 private:
  // The buffered way.
  bool fill();
  void read_buffered(std::size_t& n);
  void skip_buffered(const char* text, std::size_t length);
  // The mapped way.
  bool map_at(std::uint64_t offset);
  void read_mapped(std::size_t& n);
  void skip_mapped(const char* text, std::size_t length);
  // Goes on with read_some from |offset|, a piece's start, after the mapping failed.
  void fall_back(std::uint64_t offset, bool line_start);
  // Passes over every piece before the one that holds |hit|, which starts at |piece|
  // (kPieceUnknown when that is still to be found).
  void found(std::uint64_t hit, std::uint64_t piece);
  // Whether the lists made ahead may be used in chunk |index|.
  bool lists_usable(std::uint64_t index);
  // The text searched for, made ready for the filter, and its place in wanted_.
  const CandidateText& ready(std::string_view text, std::size_t& slot);
  // Counts a search for wanted_[slot] in chunk |index|, and has the next chunks'
  // candidates listed ahead once this chunk has seen enough searches.
  void note_search(std::uint64_t index, std::size_t slot);
  // Passes over every piece in [at_, to), |to| a piece's start.
  void pass_over_to(std::uint64_t to);
  // Puts the last piece passed over in |line|, read from the file now; false when there
  // is none or it cannot be read.
  bool deliver_passed(char (&line)[kLineBufferSize]);
  // Where the piece that holds the byte at |target| starts, |from| (at or before it) being
  // a piece's start, found with read_at. False when the file cannot be read there.
  bool piece_holding(std::uint64_t from, std::uint64_t target, std::uint64_t& start);

  FileHandle file_;
  FileSearchSettings search_;
  bool end_ = false;        // a read has met the end of the log
  bool delivered_ = false;  // a line has been delivered
  int error_ = 0;

  // Buffered.
  char buf_[kBufferSize];
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  bool drained_ = false;    // the file has given all it has, or failed
  bool line_start_ = true;  // pos_ stands just after a line feed, or at the start

  // Mapped: the log's size when the run began, the offset of the next piece's start, and
  // the chunk that holds it (when one is mapped).
  bool mapped_ = false;
  std::uint64_t size_ = 0;
  std::uint64_t at_ = 0;
  bool at_line_start_ = true;
  MappedChunk chunk_;
  std::size_t chunk_size_ = 0;
  // The piece being read began at piece_start_; line_ holds its first taken_ characters,
  // and taken_end_ tells how far it has come.
  std::uint64_t piece_start_ = 0;
  bool piece_line_start_ = true;
  std::size_t taken_ = 0;
  pieces::End taken_end_ = pieces::End::kOpen;

  // Pieces passed over since the last delivered one: the last of them ends at
  // passed_end_, and a piece starts at passed_floor_, at or before it.
  bool passed_ = false;
  std::uint64_t passed_floor_ = 0;
  std::uint64_t passed_end_ = 0;

  // The texts searched for, each made ready for the filter once: the scanner searches
  // for three in turn. A new one takes the place of the one made longest ago.
  struct Wanted {
    char chars[kMaxSearchText];
    CandidateText ready;
  };
  Wanted wanted_[CandidateLookahead::kMaxTexts];
  std::size_t wanted_count_ = 0;
  std::size_t wanted_oldest_ = 0;

  // Searches in the chunk the last search was in, and which of wanted_ they were for
  // (bit t for wanted_[t]). The lists are not used once the log is found shorter than it
  // was (looked at once a chunk).
  CandidateLookahead lookahead_;
  bool lists_usable_ = true;
  std::uint64_t size_checked_in_ = ~std::uint64_t{0};
  std::uint64_t search_chunk_ = ~std::uint64_t{0};
  std::size_t searches_ = 0;
  unsigned searched_for_ = 0;

  char line_[kLineBufferSize];
};
