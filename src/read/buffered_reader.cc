#include "read/buffered_reader.h"

#include <cstring>
#include <string_view>

#include "read/candidate_filter.h"
#include "read/line_pieces.h"

void BufferedReader::rewind() {
  seek_to(log_, 0);
  pass_ = Pass{};
}

void BufferedReader::resume_at(std::uint64_t offset, bool line_start) {
  pass_ = Pass{.drained = !seek_to(log_, offset), .line_start = line_start};
}

bool BufferedReader::fill() {
  if (pass_.drained) return false;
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

bool BufferedReader::read_line(char (&line)[kLineBufferSize]) {
  if (pass_.end) return false;
  std::size_t n = 0;
  for (;;) {
    if (pass_.pos == pass_.len && !fill()) {
      pass_.end = true;
      break;
    }
    pieces::End end;
    pass_.pos += pieces::take(buffer_ + pass_.pos, pass_.len - pass_.pos, line_, n, end);
    if (end == pieces::End::kCtrlZ) {
      pass_.end = true;
      break;
    }
    if (end == pieces::End::kWhole) {
      pass_.line_start = buffer_[pass_.pos - 1] == '\n';
      break;
    }
  }
  if (n == 0) return false;
  line_[n] = '\0';
  std::memcpy(line, line_, n + 1);
  pass_.delivered = true;
  return true;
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
  // line, which must stand in the line buffer when the log ends.
  const long long lf =
      pieces::last_line_feed(buffer_ + pass_.pos, static_cast<std::size_t>(last_lf));
  if (lf < 0) return;
  pass_.pos += static_cast<std::size_t>(lf) + 1;
}
