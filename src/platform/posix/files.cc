#include "platform/files.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/signals.h"

namespace {

FileId id_of(const struct stat& st) {
  return FileId{.volume = static_cast<std::uint64_t>(st.st_dev),
                .index = {static_cast<std::uint64_t>(st.st_ino), 0}};
}

bool info_of(int fd, FileInfo& info, int& error) {
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    error = errno;
    return false;
  }
  info = FileInfo{.regular = S_ISREG(st.st_mode),
                  .size = static_cast<std::uint64_t>(st.st_size),
                  .id = id_of(st)};
  return true;
}

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

WriteResult result(WriteOutcome outcome, int error = 0) {
  return WriteResult{outcome, error};
}

// Opens the bulletin itself and writes over what it held.
WriteResult write_in_place(const char* name, const char* data, std::size_t size,
                           const FileId& log) {
  // Opened without truncation first: a bulletin that is the log must find it as it was.
  const int fd = open(name, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return result(WriteOutcome::kCannotOpen, errno);
  struct stat st {};
  WriteResult r = result(WriteOutcome::kWritten);
  if (fstat(fd, &st) != 0) {
    r = result(WriteOutcome::kCannotCheck, errno);
  } else if (id_of(st) == log) {
    r = result(WriteOutcome::kIsTheLog);
  } else if (S_ISREG(st.st_mode) && ftruncate(fd, 0) != 0) {
    r = result(WriteOutcome::kCannotOpen, errno);
  } else if (!write_all(fd, data, size)) {
    r = result(WriteOutcome::kFailed, errno);
  }
  if (close(fd) != 0 && r.outcome == WriteOutcome::kWritten) {
    r = result(WriteOutcome::kFailed, errno);
  }
  return r;
}

bool may_not_create_here(int error) {
  return error == EACCES || error == EROFS || error == EPERM;
}

// The temporary file's name, in the directory of |target|. False when it does not fit.
bool temporary_name(const char* target, char (&name)[PATH_MAX]) {
  const char* slash = strrchr(target, '/');
  const int dir_length = slash == nullptr ? 0 : static_cast<int>(slash - target) + 1;
  const int n = snprintf(name, sizeof name, "%.*s.brevonta-XXXXXX", dir_length, target);
  return n > 0 && static_cast<std::size_t>(n) < sizeof name;
}

// Everything after the temporary file exists; on failure it is removed again.
WriteResult fill_and_rename(int fd, const char* temporary, const char* target,
                            const struct stat* old, const char* data, std::size_t size) {
  bool ok = true;
  if (old != nullptr) {
    // The owner and group only where that is permitted; the mode always.
    if (fchown(fd, old->st_uid, old->st_gid) != 0 && errno != EPERM) ok = false;
    ok = ok && fchmod(fd, old->st_mode & 07777) == 0;
  } else {
    const mode_t mask = umask(0);
    umask(mask);
    ok = fchmod(fd, 0666 & ~mask) == 0;
  }
  ok = ok && write_all(fd, data, size) && fsync(fd) == 0;
  int error = errno;
  if (close(fd) != 0 && ok) {
    ok = false;
    error = errno;
  }
  if (ok && rename(temporary, target) == 0) {
    clear_temporary_file();
    return result(WriteOutcome::kWritten);
  }
  if (ok) error = errno;
  unlink(temporary);
  clear_temporary_file();
  return result(WriteOutcome::kFailed, error);
}

}  // namespace

FileHandle open_for_reading(const char* name, int& error) {
  const int fd = open(name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) error = errno;
  return fd < 0 ? kNoFile : fd;
}

void close_file(FileHandle file) {
  close(static_cast<int>(file));
}

long long read_some(FileHandle file, void* buffer, std::size_t size, int& error) {
  for (;;) {
    const ssize_t n = read(static_cast<int>(file), buffer, size);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    error = errno;
    return -1;
  }
}

bool seek_to(FileHandle file, std::uint64_t offset) {
  return lseek(static_cast<int>(file), static_cast<off_t>(offset), SEEK_SET) >= 0;
}

bool file_info(FileHandle file, FileInfo& info, int& error) {
  return info_of(static_cast<int>(file), info, error);
}

bool standard_output_info(FileInfo& info, int& error) {
  return info_of(STDOUT_FILENO, info, error);
}

void use_binary_standard_streams() {}

WriteResult write_bulletin_file(const char* name, const char* data, std::size_t size,
                                const FileId& log) {
  // An empty name names nothing: open reports it as any name that cannot be created.
  if (*name == '\0') return write_in_place(name, data, size, log);
  struct stat st {};
  const bool exists = stat(name, &st) == 0;
  if (!exists && errno != ENOENT) return result(WriteOutcome::kCannotOpen, errno);
  struct stat link {};
  const bool is_link = lstat(name, &link) == 0 && S_ISLNK(link.st_mode);
  if (exists && id_of(st) == log) return result(WriteOutcome::kIsTheLog);
  // A dangling link is followed by open, which creates the file it names.
  if (exists ? !S_ISREG(st.st_mode) || st.st_nlink > 1 : is_link) {
    return write_in_place(name, data, size, log);
  }

  // A link's own target is the file replaced, beside itself.
  char resolved[PATH_MAX];
  if (is_link && realpath(name, resolved) == nullptr) return write_in_place(name, data, size, log);
  const char* target = is_link ? resolved : name;
  char temporary[PATH_MAX];
  if (!temporary_name(target, temporary)) return write_in_place(name, data, size, log);
  // No signal may come between the file's creation and its registration for removal.
  sigset_t all, before;
  sigfillset(&all);
  sigprocmask(SIG_BLOCK, &all, &before);
  const int fd = mkostemp(temporary, O_CLOEXEC);
  const int error = errno;
  if (fd >= 0) set_temporary_file(temporary);
  sigprocmask(SIG_SETMASK, &before, nullptr);
  if (fd < 0) {
    if (may_not_create_here(error)) return write_in_place(name, data, size, log);
    return result(WriteOutcome::kCannotOpen, error);
  }
  return fill_and_rename(fd, temporary, target, exists ? &st : nullptr, data, size);
}
