// The reader of a long regular log (log_reader.h): read in place from its mapping, a
// chunk at a time, and a search passes over every piece before the first place that
// could hold the text: nearby in the reader's own chunk, further on by workers, several
// at once where there is enough to search (fast_search.h). Each search starts from where
// the last one stopped. Where the searches come thick, the next whole chunks' hits are
// listed ahead by helper threads, with their pieces (lookahead.h). A piece is handed
// over where it stands in the mapping, or in a list, and copied only when it has to be
// put together (CRs inside it, or a chunk's end) or when what it is seen in goes away
// while a caller may still read it. A log that cannot be mapped, or shrinks under its
// mapping, is read on from there by a BufferedReader.
//
// The reader's own thread makes the workers and helpers and calls everything here; they
// end before the reader does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/files.h"
#include "read/buffered_reader.h"
#include "read/candidate_filter.h"
#include "read/fast_search.h"
#include "read/log_reader.h"
#include "read/lookahead.h"
#include "read/mapped_chunk.h"
#include "read/pieces.h"

class MappedReader final : public LogReader {
 public:
  MappedReader(FileHandle log, const FileSearchSettings& settings);
  ~MappedReader() override;
  MappedReader(const MappedReader&) = delete;
  MappedReader& operator=(const MappedReader&) = delete;

  void rewind() override;
  bool read_line(std::string_view& line) override;
  bool at_end() const override { return fallback_ ? fallback_->at_end() : pass_.end; }
  bool delivered_any() const override { return pass_.delivered; }
  void skip_lines_without(const char* text, std::size_t length) override;
  int error() const override;
  bool reads_mapped() const override { return !fallback_; }

  // Whether the chunk that starts |bytes_from_chunk| bytes before the log's end is worth
  // listing ahead, the log being cut into chunks of |chunk| bytes: not when it is a last
  // chunk shorter than the others, which the reader gets through sooner alone.
  static bool worth_listing(std::size_t chunk, std::uint64_t bytes_from_chunk);

 private:
  // A piece taken by the search that found it, or put together as far as a chunk's
  // end: then |end| is kOpen, and its text, in built_, goes on at pass_.at.
  struct BegunPiece {
    std::uint64_t start = 0;  // where it starts in the log
    bool line_start = true;   // whether a line starts there too
    std::string_view text;
    pieces::End end = pieces::End::kOpen;
  };
  // A piece cut at a place in the mapped chunk, and the bytes it took.
  struct Taken {
    std::string_view text;
    pieces::End end = pieces::End::kOpen;
    std::size_t used = 0;
  };
  // How thick the searches come in the chunk of the last one: the lists ahead are asked
  // for once settings_.lookahead_after of them were in one chunk.
  struct SearchCount {
    std::uint64_t chunk = ~std::uint64_t{0};
    std::size_t searches = 0;
    unsigned texts = 0;  // bit t: wanted_[t] was searched for in it
  };
  // What one pass over the log knows; a rewind starts a new one.
  struct Pass {
    std::uint64_t size = 0;     // the log's size when the pass began
    std::uint64_t at = 0;       // where the next piece starts
    bool at_line_start = true;  // whether a line starts at |at|; not known after a skip
    bool end = false;           // a read has met the end of the log
    bool delivered = false;     // a line has been delivered
    int error = 0;              // the errno of a read at an offset that failed
    std::optional<BegunPiece> begun;
    SearchCount count;
    // The lists made ahead are not used once the log is found shorter than it was:
    // looked at once a chunk, the last time in |size_checked_in|.
    bool lists_usable = true;
    std::uint64_t size_checked_in = ~std::uint64_t{0};
  };
  // A text searched for, made ready for the filter once: the scanner searches for three
  // in turn.
  struct Wanted {
    char chars[kMaxSearchText];
    CandidateText ready;
  };

  // The piece at pass_.at; none at the log's end or when the reader fell back.
  std::optional<std::string_view> read_mapped();
  // The piece that starts at |start| in the mapped chunk, where it stands or put
  // together in built_ as far as the chunk's end. Run it guarded.
  Taken cut_at(std::uint64_t start);
  // Maps the chunk that holds |offset|, unless it is mapped; false when it cannot be.
  bool map_at(std::uint64_t offset);
  // Gives the reader's chunk back, the last piece delivered kept first.
  void release_chunk();
  // Copies the last piece delivered into kept_, unless it is in the reader's own
  // storage: what it is seen in is about to go.
  void keep();
  // Goes on with the buffered reader from |offset|, a piece's start.
  void fall_back(std::uint64_t offset, bool line_start);
  // Looks for |wanted| in the reader's own chunk and the next; false when the search
  // has to go on further, from |from|.
  bool search_nearby(const CandidateText& wanted, std::size_t slot, std::uint64_t& from);
  // Takes the piece of a hit listed ahead; false when the list cannot tell it.
  bool take_listed(const CandidateLookahead::Hit& listed);
  // Passes over every piece before the one that holds |hit|, which starts at
  // |piece_start| when that is known.
  void found(std::uint64_t hit, PieceStart piece_start) {
    if (piece_start) {
      pass_over_to(*piece_start);
    } else {
      found_unknown(hit);
    }
  }
  void found_unknown(std::uint64_t hit);
  // Passes over every piece in [pass_.at, to), |to| a piece's start.
  void pass_over_to(std::uint64_t to) {
    if (to <= pass_.at) return;
    pass_.at = to;
    pass_.at_line_start = false;  // not known; only a fall back asks
  }
  // Whether the lists made ahead may be used in chunk |index|.
  bool lists_usable(std::uint64_t index);
  // The text searched for, made ready for the filter, and its place in wanted_.
  const CandidateText& ready(std::string_view text, std::size_t& slot);
  // Counts a search for wanted_[slot] in chunk |index|, and has the next chunks'
  // candidates listed ahead once this chunk has seen enough searches.
  void note_search(std::uint64_t index, std::size_t slot);
  // Passes over every piece from pass_.at up to the last one that gives text before
  // |end|, which is left to be read: the log ends at |end| (its size, or a Ctrl-Z) with
  // nothing found before it but maybe its last byte, and the line at the end must be
  // really read. A piece that holds a hit may give no text when the log ends in it: CRs
  // alone before a Ctrl-Z or the end; so this stands in for found() there.
  void pass_to_last_piece(std::uint64_t end);

  FileHandle log_;
  FileSearchSettings settings_;  // with the chunk size in use (chunk_size)
  Pass pass_;
  MappedChunk chunk_;  // the chunk that holds pass_.at, when one is mapped
  // The texts searched for; a new one takes the place of the one made longest ago.
  Wanted wanted_[CandidateLookahead::kMaxTexts];
  std::size_t wanted_count_ = 0;
  std::size_t wanted_oldest_ = 0;
  CandidateLookahead lookahead_;
  std::optional<BufferedReader> fallback_;  // reads on when the mapping fails
  std::string_view last_;                   // the last piece delivered
  // Where pieces are put together, two so that the one being made is never the last
  // delivered; and where that one is kept when its bytes go.
  char built_[2][kLineMax];
  char kept_[kLineMax];
};
