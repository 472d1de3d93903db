// What the scanner reads the log through: one piece of a line at a time, as the board's
// DOS text is read on every host.
#pragma once

#include <cstddef>
#include <string_view>

// A line is delivered in pieces of at most 199 characters with its line feed.
constexpr std::size_t kLineMax = 199;

class LineSource {
 public:
  virtual ~LineSource() = default;

  // Goes back to the log's first byte where the log can be rewound; a pipe is read
  // from where it stands.
  virtual void rewind() = 0;

  // Reads the next piece: up to and including the line feed, at most 199 characters.
  // Sets |line| to its text, the line feed left out, and returns true. Returns false
  // when the read delivers nothing; |line| is then the last piece delivered (empty when
  // none was). Either way |line| stays valid until the next call on this source, and
  // is not to be written to.
  virtual bool read_line(std::string_view& line) = 0;

  // True once a read has met the end of the log (the end of the file, the first
  // Ctrl-Z, or a read error).
  virtual bool at_end() const = 0;

  // True once a piece has been delivered.
  virtual bool delivered_any() const = 0;

  // May pass over lines, or a long line's pieces, that cannot hold |text|, as if each
  // had been read and not matched; never the log's last piece, so that the last line
  // delivered is always really read. A source that cannot do better does nothing.
  virtual void skip_lines_without(const char* text, std::size_t length) {
    (void)text;
    (void)length;
  }
};
