// A plain byte-by-byte reader of the board's log, written from the reading rules
// alone, for checking the fast reader against: the tests and the fuzzer use it.
#pragma once

#include <cstring>
#include <string>
#include <utility>

#include "log/line_source.h"

class ReferenceReader final : public LineSource {
 public:
  explicit ReferenceReader(std::string data) : data_(std::move(data)) {}
  void rewind() override { pos_ = 0, end_ = any_ = false; }
  bool read_line(char (&line)[kLineBufferSize]) override {
    char piece[kLineBufferSize];
    std::size_t n = 0;
    while (n < kLineMax) {
      if (end_ || pos_ >= data_.size()) {
        end_ = true;
        break;
      }
      const char c = data_[pos_++];
      if (c == '\x1A') {
        end_ = true;
        break;
      }
      if (c == '\r') continue;
      piece[n++] = c;
      if (c == '\n') break;
    }
    if (n == 0) return false;
    piece[n] = '\0';
    std::memcpy(line, piece, n + 1);
    any_ = true;
    return true;
  }
  bool at_end() const override { return end_; }
  bool delivered_any() const override { return any_; }

 private:
  std::string data_;
  std::size_t pos_ = 0;
  bool end_ = false;
  bool any_ = false;
};
