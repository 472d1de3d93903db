// What the scanner reads the log through: one line at a time, as the board's DOS
// text is read on every host.
#pragma once

#include <cstddef>

// A line is at most 199 characters with its line feed; with the terminating zero it
// fills the 200-byte line buffer.
constexpr std::size_t kLineMax = 199;
constexpr std::size_t kLineBufferSize = kLineMax + 1;

class LineSource {
 public:
  virtual ~LineSource() = default;

  // Goes back to the log's first byte where the log can be rewound; a pipe is read
  // from where it stands.
  virtual void rewind() = 0;

  // Reads the next line into |line| with a terminating zero: up to and including
  // the line feed, at most 199 characters. Returns false, and leaves |line| as it
  // was, when the read delivers nothing.
  virtual bool read_line(char (&line)[kLineBufferSize]) = 0;

  // True once a read has met the end of the log (the end of the file, the first
  // Ctrl-Z, or a read error).
  virtual bool at_end() const = 0;

  // True once a line has been delivered into a caller's buffer.
  virtual bool delivered_any() const = 0;

  // May pass over lines, or a long line's pieces, that cannot hold |text|, as if each
  // had been read and not matched. When the next read_line then meets the end of the
  // log without a line, it delivers the last piece passed over instead, read from the
  // log at that moment (so the last line delivered is always really read), and returns
  // true. A source that cannot do better does nothing.
  virtual void skip_lines_without(const char* text, std::size_t length) {
    (void)text;
    (void)length;
  }
};
