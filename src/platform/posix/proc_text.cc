/*
 * Cuts a descriptor's bytes into lines and reads numbers out of them. next() looks for a line feed
 * in the unread bytes, from start_ to end_, and calls fill() only when it needs more. The line it
 * returns lies in line_, which the next call overwrites.
 */
#include "platform/posix/proc_text.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>

ProcLines::~ProcLines() {
  if (fd_ >= 0) close(fd_);
}

bool ProcLines::fill() {
  if (start_ > 0) {
    memmove(buffer_, buffer_ + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  while (!ended_ && end_ < sizeof buffer_) {
    const ssize_t n = read(fd_, buffer_ + end_, sizeof buffer_ - end_);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failed_ = true;
      return false;
    }
    if (n == 0) ended_ = true;
    end_ += static_cast<std::size_t>(n);
    // Only the new bytes are searched: next() found no line feed in those before them.
    if (memchr(buffer_ + end_ - static_cast<std::size_t>(n), '\n', static_cast<std::size_t>(n)))
      break;
  }
  return true;
}

const char* ProcLines::next() {
  if (fd_ < 0 || failed_) return nullptr;
  for (;;) {
    char* const from = buffer_ + start_;
    char* const nl = static_cast<char*>(memchr(from, '\n', end_ - start_));
    // A full buffer must count as a line too: fill() could add nothing to it, and the loop would
    // never end.
    if (nl != nullptr || (ended_ && end_ > start_) || end_ - start_ == sizeof buffer_) {
      const std::size_t length =
          nl != nullptr ? static_cast<std::size_t>(nl - from) : end_ - start_;
      const std::size_t kept = length < sizeof line_ - 1 ? length : sizeof line_ - 1;
      memcpy(line_, from, kept);
      line_[kept] = '\0';
      start_ += nl != nullptr ? length + 1 : length;
      // A line longer than the buffer: the rest of it is skipped.
      while (nl == nullptr && !ended_) {
        start_ = end_ = 0;
        if (!fill()) return nullptr;
        char* const more = static_cast<char*>(memchr(buffer_, '\n', end_));
        if (more != nullptr) {
          start_ = static_cast<std::size_t>(more - buffer_) + 1;
          break;
        }
        start_ = end_;
      }
      return line_;
    }
    if (ended_) return nullptr;
    if (!fill()) return nullptr;
  }
}

bool field_number(const char* line, const char* field, unsigned long long& value,
                  const char** rest) {
  const std::size_t length = strlen(field);
  if (strncmp(line, field, length) != 0) return false;
  const char* s = line + length;
  while (*s == ' ' || *s == '\t') ++s;
  // strtoull would accept a sign and turn "-1" into the largest value.
  if (*s < '0' || *s > '9') return false;
  char* end = nullptr;
  // Overflow shows only in errno, which a success leaves as it was; |value| is overwritten even
  // then.
  errno = 0;
  value = strtoull(s, &end, 10);
  if (errno != 0) return false;
  if (rest != nullptr) *rest = end;
  return true;
}
