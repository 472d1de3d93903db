// The reader of a pipe, a FIFO, a device or a small log (log_reader.h): through one fixed
// buffer filled with read_some, so that memory does not grow with the log. A search
// passes over only what that buffer holds, so a pipe is never read further than the
// scan needs. Also what the mapped reader goes on with when the mapping fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/files.h"
#include "read/log_reader.h"

class BufferedReader final : public LogReader {
 public:
  static constexpr std::size_t kBufferSize = 128 * 1024;

  explicit BufferedReader(FileHandle log) : log_(log) {}
  BufferedReader(const BufferedReader&) = delete;
  BufferedReader& operator=(const BufferedReader&) = delete;

  // A pipe cannot be rewound; nothing has been read from it yet, so a log that cannot be
  // positioned is read from where it stands.
  void rewind() override;
  bool read_line(std::string_view& line) override;
  bool at_end() const override { return pass_.end; }
  bool delivered_any() const override { return pass_.delivered; }
  // Passes over whole lines the buffer holds before the first candidate (candidate_filter.h).
  void skip_lines_without(const char* text, std::size_t length) override;
  int error() const override { return pass_.error; }
  bool reads_mapped() const override { return false; }

  // Reads on from |offset| of the log, where a piece starts (and a line, when
  // |line_start|), as a new pass: for the mapped reader when the mapping fails.
  void resume_at(std::uint64_t offset, bool line_start);

 private:
  // The next piece, or none at the log's end.
  std::optional<std::string_view> next_piece();
  // Fills the buffer after what it holds, moving what it holds to its start; false when
  // nothing more came.
  bool fill();

  // What one pass over the log knows; a rewind starts a new one.
  struct Pass {
    std::size_t pos = 0;     // where the next piece starts in buffer_
    std::size_t len = 0;     // how much of buffer_ holds the log
    bool drained = false;    // the log has given all it has, or failed
    bool line_start = true;  // pos stands just after a line feed, or at the start
    bool end = false;        // a read has met the end of the log
    bool delivered = false;  // a line has been delivered
    int error = 0;           // the errno of the read that failed
  };

  FileHandle log_;
  Pass pass_;
  char buffer_[kBufferSize];
  std::string_view last_;  // the last piece delivered
  // Where a piece is put together that cannot be seen in buffer_, two so that the one
  // being made is never the last delivered; and where that one is kept when buffer_
  // moves.
  char built_[2][kLineMax];
  char kept_[kLineMax];
};
