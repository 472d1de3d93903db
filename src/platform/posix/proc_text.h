// Small text files of /proc, read line by line into fixed storage: a process's status,
// an open file's fdinfo, the mount table. Lines longer than a buffer are cut, and the
// rest of them skipped: none of the fields read here is found that far out.
//
// Any thread; each reader is its own.
#pragma once

#include <cstddef>

class ProcLines {
 public:
  // Reads the file open as |fd|, which it then owns; an invalid one gives no lines.
  explicit ProcLines(int fd) : fd_(fd) {}
  ~ProcLines();
  ProcLines(const ProcLines&) = delete;
  ProcLines& operator=(const ProcLines&) = delete;

  bool valid() const { return fd_ >= 0; }
  // The next line, without its line feed and ended by a NUL; null at the end, or when
  // a read failed (failed() then says so).
  const char* next();
  bool failed() const { return failed_; }

 private:
  bool fill();

  int fd_;
  bool failed_ = false;
  bool ended_ = false;
  char buffer_[4096];
  std::size_t start_ = 0, end_ = 0;
  char line_[1024];
};

// The number after |field| at the start of |line| ("mnt_id:\t25"): false where the line
// is not that field or holds no number there. Blanks before the number are skipped.
bool field_number(const char* line, const char* field, unsigned long long& value,
                  const char** rest = nullptr);
