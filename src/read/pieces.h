// How the reader cuts the log into the pieces it delivers, and how the search finds
// where the piece that holds a hit starts: the one place that knows the line ends. A
// line is delivered in pieces of at most kLineMax characters: a piece ends after a line
// feed, after its kLineMax-th character that is not a CR, at the first Ctrl-Z (which
// ends the log) or at the end of the log; CRs are dropped. "Piece" means this and
// nothing else: a part of a line as the reader delivers it. A piece's text is its
// characters without the line feed that ends it.
//
// Plain functions and values on memory (and read_at for start_in_file); any thread may
// call them, each on its own data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "log/line_source.h"
#include "platform/files.h"

namespace pieces {

// The bytes that end or shape a piece, which the candidate filter tests too.
constexpr char kLf = '\n';
constexpr char kCr = '\r';
constexpr char kCtrlZ = 0x1A;

// How a piece ended: still open (every byte given was used), after its line feed, with
// its kLineMax-th character, or at a Ctrl-Z.
enum class End : unsigned char { kOpen, kLineFeed, kFull, kCtrlZ };

// The piece that starts at data[0], cut where it stands when its text lies there in one
// run: no CR in it but those just before its line feed. |last| says that data[size) is
// the log's end (a piece open there is whole). With |in_place| false the piece must be
// put together by take, from data[0] again.
struct Cut {
  std::size_t used = 0;   // the bytes the piece takes
  std::size_t chars = 0;  // its text is data[0, chars)
  End end = End::kOpen;
  bool in_place = false;
};
Cut cut(const char* data, std::size_t size, bool last);

// Whether a piece is delivered: one with text, or a line feed alone. A piece of CRs
// before a Ctrl-Z or the log's end gives nothing.
constexpr bool gives_text(std::size_t chars, End end) {
  return chars > 0 || end == End::kLineFeed;
}

// What a reader learns when a piece with |text| has ended with |end|: a Ctrl-Z ends the
// log (|log_end| set), a line starts after a line feed and not after a full piece (an
// open piece, which the log ends in, leaves |line_start| as it was). Returns the text
// when the piece gives any.
inline std::optional<std::string_view> finish(std::string_view text, End end, bool& log_end,
                                              bool& line_start) {
  if (end == End::kCtrlZ) log_end = true;
  if (end == End::kLineFeed || end == End::kFull) line_start = end == End::kLineFeed;
  if (!gives_text(text.size(), end)) return std::nullopt;
  return text;
}

// Adds to the piece being put together in text[0, n) what data[0, size) holds for it,
// CRs dropped; returns how many bytes it used, and in |end| how far the piece has come.
std::size_t take(const char* data, std::size_t size, char* text, std::size_t& n, End& end);

// The offset of the last line feed in data[0, size), or -1. Eight bytes at a time.
long long last_line_feed(const char* data, std::size_t size);

}  // namespace pieces

// Where the piece that holds a hit starts: known, or not known from the bytes at hand.
// Never guessed: a piece is known to start only where its line is seen to start (after
// a line feed, or at the log's first byte), or at a place the reader has reached.
using PieceStart = std::optional<std::uint64_t>;

namespace pieces {

// Counts a line's characters from a piece's start on: where the piece that holds the
// next byte starts.
struct Count {
  std::uint64_t start = 0;  // where the piece being counted starts in the log
  std::size_t chars = 0;    // its characters so far
  // Goes over data[0, size), the log's bytes from |at|, none of them a line feed.
  void over(const char* data, std::size_t size, std::uint64_t at);
};

// Where the pieces that hold hits in a span of the log start, the hits taken in the
// order they stand. Each byte of the span is looked at once however many hits there
// are: a hit's line start is searched for back to the last hit only, and its pieces are
// counted on from the last hit's. A line that starts before the span, or before |floor|
// (a place where a piece is known to start), is known only from |floor|, when the span
// holds it.
class StartFinder {
 public:
  // |data| holds the log's bytes from |base| on.
  StartFinder(const char* data, std::uint64_t base, std::uint64_t floor);
  // The start of the piece that holds the byte at |hit|, which is at or after the last
  // hit asked for; none of the bytes before it is a Ctrl-Z.
  PieceStart holding(std::uint64_t hit);
  // How many bytes the finder has looked at: for the tests of its cost.
  std::uint64_t looked_at() const { return looked_at_; }

 private:
  const char* data_;
  std::uint64_t base_;
  std::uint64_t searched_;  // every line feed before this is known
  std::uint64_t counted_;   // count_ covers the bytes up to here
  bool known_;              // whether count_ stands on a piece's start
  Count count_;
  std::uint64_t looked_at_ = 0;
};

// Where the piece that holds the byte at |target| starts, |from| (at or before it)
// being a piece's start, read from |file| with read_at. False, with |error|, when the
// log cannot be read there.
bool start_in_file(FileHandle file, std::uint64_t from, std::uint64_t target, std::uint64_t& start,
                   int& error);

}  // namespace pieces
