// Reads the board's log from a file descriptor through one fixed buffer.
//
// The log is DOS text on every host: every CR byte is dropped wherever it stands, the
// first Ctrl-Z ends the log, and a line longer than 199 characters arrives in pieces of
// 199. Whole stretches of ordinary lines that cannot hold the text being searched for
// are passed over at once (see fast_search.h): a long regular log is scanned in place
// by several workers before its first read, anything else buffer by buffer. The
// line-at-a-time reader reads every line from the first candidate on, so both give the
// same lines.
#pragma once

#include <cstddef>

#include "log/fast_search.h"
#include "log/line_source.h"
#include "platform/files.h"

class LineReader final : public LineSource {
 public:
  // The buffer is fixed: memory does not grow with the log.
  static constexpr std::size_t kBufferSize = 128 * 1024;

  explicit LineReader(FileHandle file, const FileSearchSettings& search = {})
      : file_(file), search_(search) {}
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

  FileHandle file_;
  FileSearchSettings search_;
  char buf_[kBufferSize];
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  bool drained_ = false;    // the file has given all it has, or failed
  bool end_ = false;        // a read has met the end of the log
  bool delivered_ = false;  // a line has been delivered
  bool line_start_ = true;  // pos_ stands just after a line feed, or at the start
  bool started_ = false;    // something has been read since the last rewind
  int error_ = 0;

  char line_[kLineBufferSize];
};
