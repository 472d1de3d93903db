// How the reader cuts the log into the pieces it delivers, which the search must also
// know to tell the reader where the piece that holds a hit starts. A line is delivered
// in pieces of at most kLineMax characters: a piece ends after a line feed, after its
// kLineMax-th character that is not a CR, at the first Ctrl-Z (which ends the log) or at
// the end of the log; CRs are dropped. "Piece" means this and nothing else: a part of
// a line as the reader delivers it.
//
// Plain functions on memory; any thread may call them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "log/line_source.h"

namespace pieces {

constexpr char kCtrlZ = 0x1A;

// The offset of the last line feed in data[0, size), or -1. Inline: it runs once a hit.
inline long long last_line_feed(const char* data, std::size_t size) {
  // Eight bytes at a time: a line is some forty bytes long, and this runs once a hit.
  constexpr std::uint64_t kOnes = 0x0101010101010101ull, kLf = kOnes * '\n';
  std::size_t i = size;
  for (; i >= 8; i -= 8) {
    std::uint64_t word;
    std::memcpy(&word, data + i - 8, 8);
    const std::uint64_t x = word ^ kLf;
    if (((x - kOnes) & ~x & (kOnes << 7)) != 0) break;
  }
  for (; i > 0; --i) {
    if (data[i - 1] == '\n') return static_cast<long long>(i - 1);
  }
  return -1;
}

// Where the piece that holds data[target] starts, walking from data[0], the start of a
// piece, through bytes that hold no line feed or Ctrl-Z before |target|.
// Inline, as it runs once a hit too.
inline std::size_t start_holding(const char* data, std::size_t target) {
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

// How far a piece has come: still open (every byte given was used), whole (a line feed
// or kLineMax characters), or ended by a Ctrl-Z.
enum class End : unsigned char { kOpen, kWhole, kCtrlZ };

// Adds to the piece being built in line[0, n) what data[0, size) holds for it; returns
// how many bytes it used, and in |end| how far the piece has come.
std::size_t take(const char* data, std::size_t size, char* line, std::size_t& n, End& end);

}  // namespace pieces
