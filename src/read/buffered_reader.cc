#include "read/buffered_reader.h"

#include <cstring>
#include <functional>

#include "read/candidate_filter.h"
#include "read/pieces.h"

void BufferedReader::rewind() {
  seek_to(log_, 0);
  pass_ = Pass{};
  last_ = {};
}

void BufferedReader::resume_at(std::uint64_t offset, bool line_start) {
  pass_ = Pass{.drained = !seek_to(log_, offset), .line_start = line_start};
}

bool BufferedReader::fill() {
  if (pass_.drained) return false;
  if (std::less_equal<const char*>{}(buffer_, last_.data()) &&
      std::less<const char*>{}(last_.data(), buffer_ + kBufferSize)) {
    // The bytes move: the last piece, which a caller may still read, is copied first.
    std::memcpy(kept_, last_.data(), last_.size());
    last_ = std::string_view(kept_, last_.size());
  }
  if (pass_.pos > 0) {
    std::memmove(buffer_, buffer_ + pass_.pos, pass_.len - pass_.pos);
    pass_.len -= pass_.pos;
    pass_.pos = 0;
  }
  if (pass_.len == kBufferSize) return false;  // full: the caller reads what is there first
  const long long n = read_some(log_, buffer_ + pass_.len, kBufferSize - pass_.len, pass_.error);
  if (n > 0) {
    pass_.len += static_cast<std::size_t>(n);
    return true;
  }
  pass_.drained = true;
  return false;
}

std::optional<std::string_view> BufferedReader::next_piece() {
  if (pass_.pos == pass_.len && !fill()) {
    pass_.end = true;
    return std::nullopt;
  }
  const pieces::Cut cut = pieces::cut(buffer_ + pass_.pos, pass_.len - pass_.pos, pass_.drained);
  std::string_view text;
  pieces::End end = cut.end;
  if (cut.in_place) {
    text = std::string_view(buffer_ + pass_.pos, cut.chars);
    pass_.pos += cut.used;
    if (end == pieces::End::kOpen) pass_.end = true;  // the log ends in it
  } else {
    // Copied: CRs stand inside the piece, or it runs on past what the buffer holds, which
    // the next read moves.
    char* const built = last_.data() == built_[0] ? built_[1] : built_[0];
    std::size_t n = 0;
    for (;;) {
      if (pass_.pos == pass_.len && !fill()) {
        pass_.end = true;
        break;
      }
      pass_.pos += pieces::take(buffer_ + pass_.pos, pass_.len - pass_.pos, built, n, end);
      if (end != pieces::End::kOpen) break;
    }
    text = std::string_view(built, n);
  }
  return pieces::finish(text, end, pass_.end, pass_.line_start);
}

bool BufferedReader::read_line(std::string_view& line) {
  if (!pass_.end) {
    if (const std::optional<std::string_view> piece = next_piece()) {
      last_ = *piece;
      pass_.delivered = true;
      line = last_;
      return true;
    }
  }
  line = last_;
  return false;
}

void BufferedReader::skip_lines_without(const char* text, std::size_t length) {
  // Only whole lines are passed over, so this starts where a line starts.
  if (pass_.end || length == 0 || !pass_.line_start) return;
  // Only what the buffer holds is looked at: a pipe is never asked for more while a
  // whole line is still waiting to be read.
  const std::size_t limit =
      find_candidate(buffer_, pass_.pos, pass_.len, pass_.len, std::string_view(text, length));
  const long long last_lf = pieces::last_line_feed(buffer_ + pass_.pos, limit - pass_.pos);
  if (last_lf < 0) return;
  // The last whole line before |limit| is left to read_line: it may be the log's last
  // line, which must be really read when the log ends.
  const long long lf =
      pieces::last_line_feed(buffer_ + pass_.pos, static_cast<std::size_t>(last_lf));
  if (lf < 0) return;
  pass_.pos += static_cast<std::size_t>(lf) + 1;
}
