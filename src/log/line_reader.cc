#include "log/line_reader.h"

#include <string.h>

#include <algorithm>

#include "log/candidate_filter.h"
#include "log/fast_search.h"

namespace {

constexpr char kCtrlZ = 0x1A;

// Drops every CR from the |n| bytes at |p|; returns how many are left.
std::size_t drop_cr(char* p, std::size_t n) {
  char* r = static_cast<char*>(memchr(p, '\r', n));
  if (r == nullptr) return n;
  char* w = r;
  for (const char* q = r; q < p + n; ++q) {
    if (*q != '\r') *w++ = *q;
  }
  return static_cast<std::size_t>(w - p);
}

}  // namespace

void LineReader::rewind() {
  // A pipe cannot be rewound; nothing has been read from it yet, so a log that cannot
  // be positioned is read from where it stands.
  (void)seek_to(file_, 0);
  pos_ = len_ = 0;
  drained_ = end_ = delivered_ = started_ = false;
  line_start_ = true;
  error_ = 0;
}

bool LineReader::fill() {
  if (drained_) return false;
  if (pos_ > 0) {
    memmove(buf_, buf_ + pos_, len_ - pos_);
    len_ -= pos_;
    pos_ = 0;
  }
  if (len_ == kBufferSize) return false;  // full: the caller reads what is there first
  started_ = true;
  const long long n = read_some(file_, buf_ + len_, kBufferSize - len_, error_);
  if (n > 0) {
    len_ += static_cast<std::size_t>(n);
    return true;
  }
  drained_ = true;
  return false;
}

bool LineReader::read_line(char (&line)[kLineBufferSize]) {
  if (end_) return false;
  std::size_t n = 0;
  bool ended_by_lf = false;
  while (n < kLineMax) {
    if (pos_ == len_ && !fill()) {
      end_ = true;
      break;
    }
    const char* src = buf_ + pos_;
    std::size_t take = std::min(len_ - pos_, kLineMax - n);
    const char* lf = static_cast<const char*>(memchr(src, '\n', take));
    if (lf != nullptr) take = static_cast<std::size_t>(lf - src) + 1;
    memcpy(line_ + n, src, take);
    pos_ += take;
    if (const char* z = static_cast<const char*>(memchr(line_ + n, kCtrlZ, take))) {
      // Nothing from the first Ctrl-Z on belongs to the log.
      n += drop_cr(line_ + n, static_cast<std::size_t>(z - (line_ + n)));
      end_ = true;
      break;
    }
    n += drop_cr(line_ + n, take);
    if (lf != nullptr) {
      ended_by_lf = true;
      break;
    }
  }
  line_start_ = ended_by_lf;
  if (n == 0) return false;
  line_[n] = '\0';
  memcpy(line, line_, n + 1);
  delivered_ = true;
  return true;
}

void LineReader::skip_lines_without(const char* text, std::size_t length) {
  // Only whole lines are passed over, so this starts where a line starts.
  if (end_ || !line_start_ || length == 0) return;
  const std::string_view wanted(text, length);
  if (!started_) {
    // Before the first read a long log is scanned in place, and the reader starts at
    // the line that scan names.
    started_ = true;
    const std::uint64_t start = first_offset_to_read(file_, wanted, search_);
    if (start > 0 && seek_to(file_, start)) delivered_ = true;
  }
  // Only what the buffer holds is looked at: a pipe is never asked for more while a
  // whole line is still waiting to be read.
  const std::size_t limit = find_candidate(buf_, pos_, len_, len_, wanted);
  const char* base = buf_ + pos_;
  const char* last_lf = static_cast<const char*>(memrchr(base, '\n', limit - pos_));
  if (last_lf == nullptr) return;
  // The last whole line before |limit| is left to read_line: it may be the log's last
  // line, which must stand in the line buffer when the log ends.
  const char* lf =
      static_cast<const char*>(memrchr(base, '\n', static_cast<std::size_t>(last_lf - base)));
  if (lf == nullptr) return;
  pos_ = static_cast<std::size_t>(lf - buf_) + 1;
  delivered_ = true;
}
