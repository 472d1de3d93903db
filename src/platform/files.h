// Writing the bulletin so that the board never shows a broken one.
//
// A bulletin that is a regular file, or a new name, is written whole to a temporary
// file in its own directory (.brevonta-XXXXXX), given the old file's mode, owner and
// group, synced, and renamed over the name: a reader sees the old bulletin or the new
// one, a failed run leaves the old one, and a crash leaves one or the other. A symbolic
// link stays a link: the file it points to is the one replaced. These are written in
// place instead: devices and FIFOs, a file with more than one hard link (so that every
// name keeps showing the same file), and a file in a directory where no temporary file
// may be made (EACCES, EROFS, EPERM).
//
// Nothing is written when the bulletin is the log itself, or when that cannot be told.
#pragma once

#include <sys/stat.h>

#include <cstddef>

enum class WriteOutcome {
  kWritten,
  kCannotOpen,   // the bulletin could not be created or opened for writing
  kIsTheLog,     // the bulletin is the file |log|; nothing was written
  kCannotCheck,  // whether it is the log could not be told; nothing was written
  kFailed,       // writing failed; the old bulletin stands as it was
};

struct WriteResult {
  WriteOutcome outcome;
  int error;  // the errno behind anything but kWritten and kIsTheLog
};

// Writes |size| bytes at |data| as the bulletin |name|; |log| is the log's fstat.
WriteResult write_bulletin_file(const char* name, const char* data, std::size_t size,
                                const struct stat& log);

// Whether two fstat results are one file.
inline bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}
