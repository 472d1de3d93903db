// Reads the board's log from a file descriptor through one fixed buffer.
//
// The log is DOS text on every host: every CR byte is dropped wherever it stands, the
// first Ctrl-Z ends the log, and a line longer than 199 characters arrives in pieces of
// 199. A log that has grown for years is read with large reads, and whole stretches of
// ordinary lines are searched at once with memmem; the line-at-a-time reader handles
// every line in which anything unusual stands, so both give the same lines.
#pragma once

#include <cstddef>

#include "log/line_source.h"

class LineReader final : public LineSource {
 public:
  // The buffer is fixed: memory does not grow with the log.
  static constexpr std::size_t kBufferSize = 128 * 1024;

  explicit LineReader(int fd) : fd_(fd) {}
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  void rewind() override;
  bool read_line(char (&line)[kLineBufferSize]) override;
  bool at_end() const override { return end_; }
  bool delivered_any() const override { return delivered_; }
  void skip_lines_without(const char* text, std::size_t length) override;

  // The errno of a failed read, or 0. A failed read ends the log like its end does.
  int error() const { return error_; }

 private:
  // Moves what is left to the front of the buffer and reads more behind it. Returns
  // false when nothing more came.
  bool fill();
  std::size_t next_hit(const char* text, std::size_t length);
  std::size_t next_unusual();

  int fd_;
  char buf_[kBufferSize + 1];  // one byte more for a sentinel behind the data
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  bool drained_ = false;    // the file has given all it has, or failed
  bool end_ = false;        // a read has met the end of the log
  bool delivered_ = false;  // a line has been delivered
  bool line_start_ = true;  // pos_ stands just after a line feed, or at the start
  int error_ = 0;

  // What the last searches of the buffer found, so that no byte is searched twice:
  // the first hit of |hit_text_| at or after pos_ is at |hit_at_| (len_ when there is
  // none) while pos_ has not passed it, and likewise for the first unusual byte. pos_
  // only moves forward in a buffer, and both are forgotten when the buffer moves.
  const char* hit_text_ = nullptr;
  std::size_t hit_length_ = 0;
  std::size_t hit_at_ = 0;
  bool unusual_known_ = false;
  std::size_t unusual_at_ = 0;

  char line_[kLineBufferSize];
};
