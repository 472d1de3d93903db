// How the reader cuts the log into the pieces it delivers, which the search must also
// know to tell the reader where the piece that holds a hit starts. A line is delivered
// in pieces of at most kLineMax characters: a piece ends after a line feed, after its
// kLineMax-th character that is not a CR, at the first Ctrl-Z (which ends the log) or at
// the end of the log; CRs are dropped. "Piece" means this and nothing else: a part of
// a line as the reader delivers it.
//
// Plain functions on memory; any thread may call them.
#pragma once

#include <cstddef>

#include "log/line_source.h"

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
