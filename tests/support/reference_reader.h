// A plain byte-by-byte reader of the board's log, written from the reading rules
// alone, for checking the fast reader against: the tests and the fuzzer use it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "log/line_source.h"

class ReferenceReader final : public LineSource {
 public:
  explicit ReferenceReader(std::string data) : data_(std::move(data)) {}
  void rewind() override { pos_ = 0, end_ = any_ = false, last_.clear(); }
  bool read_line(std::string_view& line) override {
    std::string piece;
    bool line_feed = false;
    while (piece.size() < kLineMax) {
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
      if (c == '\n') {
        line_feed = true;
        break;
      }
      piece += c;
    }
    if (piece.empty() && !line_feed) {
      line = last_;
      return false;
    }
    last_ = std::move(piece);
    any_ = true;
    line = last_;
    return true;
  }
  bool at_end() const override { return end_; }
  bool delivered_any() const override { return any_; }

 private:
  std::string data_;
  std::size_t pos_ = 0;
  bool end_ = false;
  bool any_ = false;
  std::string last_;
};
