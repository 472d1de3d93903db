// The POSIX primitives that act on what a run's walks found (posix/posix_files.h), and
// the reading of open files.
#include "platform/files.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>
#include <memory>
#include <utility>

#include "platform/file_primitives.h"
#include "platform/posix/bounded_write.h"
#include "platform/posix/descriptor.h"
#include "platform/posix/limits.h"
#include "platform/posix/posix_files.h"
#include "platform/posix/temporary_file.h"
#include "platform/signals.h"

namespace {

// What a temporary file's name is made of, after ".brevonta-" (is_temporary_name).
constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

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

// Writes all of it, waiting as long as the file takes: 0, or the errno.
int write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n == 0 ? EIO : errno;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

Seen failed(int error) {
  return seen(Saw::kFailed, error);
}

Seen done_or_errno(int result) {
  return result == 0 ? seen_done() : failed(errno);
}

// Opens the name |found| ended in, in the folder it holds. Linux opens a file again from
// an O_PATH descriptor only through /proc/self/fd, which would skip the search right on
// that folder that an open by name checks for the run's user: so the name is opened in
// the held folder, never through a link but for a link of /proc's that stands for an
// open file.
int open_found(const WalkEnd& found, int flags) {
  if (found.entry.kind != EntryKind::kOpenFile) flags |= O_NOFOLLOW;
  return openat(found.folder_file.get(), found.name, flags | O_CLOEXEC, 0666);
}

// Whether the process has no capability left, in any of the sets it could raise one
// from, as the kernel tells it.
bool no_capability_left() {
  Descriptor status(open("/proc/self/status", O_RDONLY | O_CLOEXEC));
  if (!status.valid()) return false;
  char text[8192];
  std::size_t length = 0;
  for (;;) {
    const ssize_t n = read(status.get(), text + length, sizeof text - 1 - length);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0 || length + static_cast<std::size_t>(n) == sizeof text - 1) {
      length += static_cast<std::size_t>(n);
      break;
    }
    length += static_cast<std::size_t>(n);
  }
  text[length] = '\0';
  int seen = 0;
  for (const char* set : {"\nCapPrm:", "\nCapEff:", "\nCapAmb:"}) {
    const char* line = strstr(text, set);
    if (line == nullptr) {
      // Kernels before 4.3 have no ambient set.
      if (strcmp(set, "\nCapAmb:") == 0) continue;
      return false;
    }
    char* end = nullptr;
    const unsigned long long bits = strtoull(line + strlen(set), &end, 16);
    if (end == line + strlen(set) || bits != 0) return false;
    ++seen;
  }
  return seen >= 2;
}

// The group the kernel shows for a number it cannot map (overflowgid), which no one is
// given: a uid without an account takes it, since its own number may be a real group's.
gid_t overflow_group() {
  constexpr gid_t kNobody = 65534;
  Descriptor file(open("/proc/sys/kernel/overflowgid", O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return kNobody;
  char text[16];
  const ssize_t n = read(file.get(), text, sizeof text - 1);
  if (n <= 0) return kNobody;
  text[n] = '\0';
  char* end = nullptr;
  const unsigned long value = strtoul(text, &end, 10);
  if (end == text || (*end != '\n' && *end != '\0') || value == 0 || value > static_cast<gid_t>(-2))
    return kNobody;
  return static_cast<gid_t>(value);
}

}  // namespace

FileId id_of(const struct stat& st) {
  return FileId{.volume = static_cast<std::uint64_t>(st.st_dev),
                .index = {static_cast<std::uint64_t>(st.st_ino), 0}};
}

PosixFiles::PosixFiles() {
  struct timespec now {};
  // The coarse clock, which the kernel stamps files with: a file made after this run
  // began is never stamped earlier than its start.
  clock_gettime(CLOCK_REALTIME_COARSE, &now);
  started_ = static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

bool PosixFiles::privileged() {
  return geteuid() == 0;
}

// Becomes |user| wholly, in the child that a parent of root's watches
// (posix/watchdog.h): the groups of their account (a number without one gets the
// kernel's overflow group, and no other), then the group ids, then the user ids, real,
// effective and saved; no capability may be left, no program run later may gain any,
// and the process stays closed to the user's debuggers (it holds what root opened).
Seen PosixFiles::become(UserId user, WalkEnd* bulletin) {
  const uid_t uid = static_cast<uid_t>(user);
  if (static_cast<UserId>(uid) != user || uid == 0) return failed(EINVAL);
  // An open file on root's way named through /proc (/dev/stdout of a root shell) is
  // opened now, with root's rights, as all of root's way is: the user may not reopen it.
  if (bulletin != nullptr && bulletin->entry.kind == EntryKind::kOpenFile) {
    bulletin->ahead = true;
    bulletin->opened_ahead.reset(open_found(*bulletin, O_WRONLY | O_NONBLOCK));
    bulletin->ahead_seen = bulletin->opened_ahead.valid() ? seen_done() : failed(errno);
  }
  gid_t gid = 0;
  char text[16384];
  struct passwd pw {};
  struct passwd* found = nullptr;
  const int looked_up = getpwuid_r(uid, &pw, text, sizeof text, &found);
  if (looked_up == 0 && found != nullptr) {
    gid = pw.pw_gid;
    if (initgroups(pw.pw_name, gid) != 0) return failed(errno);
  } else if (looked_up != 0 && looked_up != ENOENT && looked_up != ESRCH) {
    return failed(looked_up);
  } else {
    gid = overflow_group();
    if (setgroups(0, nullptr) != 0) return failed(errno);
  }
  if (setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0) return failed(errno);
  uid_t real = 0, effective = 0, saved = 0;
  gid_t real_group = 0, effective_group = 0, saved_group = 0;
  if (getresuid(&real, &effective, &saved) != 0 || real != uid || effective != uid ||
      saved != uid || getresgid(&real_group, &effective_group, &saved_group) != 0 ||
      real_group != gid || effective_group != gid || saved_group != gid)
    return failed(EPERM);
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0)
    return failed(errno);
  return no_capability_left() ? seen_done() : failed(EPERM);
}

FileHandle PosixFiles::open_found_log(const WalkEnd& found, bool without_waiting, FileInfo& info,
                                      Seen& seen) {
  Descriptor fd(open_found(found, O_RDONLY | (without_waiting ? O_NONBLOCK : 0)));
  int error = 0;
  if (!fd.valid()) {
    seen = failed(errno);
    return kNoFile;
  }
  if (without_waiting) {
    const int status = fcntl(fd.get(), F_GETFL);
    if (status < 0 || fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0) {
      seen = failed(errno);
      return kNoFile;
    }
  }
  if (!info_of(fd.get(), info, error)) {
    seen = failed(error);
    return kNoFile;
  }
  seen = seen_done();
  return fd.release();
}

Seen PosixFiles::check_writable(const WalkEnd& found) {
  // Asked of the file the walk holds (faccessat2, Linux 5.8); an older kernel is asked
  // of its name in the held folder.
  if (found.entry_file.valid() &&
      faccessat(found.entry_file.get(), "", W_OK, AT_EACCESS | AT_EMPTY_PATH) == 0)
    return seen_done();
  if (found.entry_file.valid() && errno != ENOSYS && errno != EINVAL) return failed(errno);
  return done_or_errno(
      faccessat(found.folder_file.get(), found.name, W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW));
}

// Locks the temporary file just made in |folder| for as long as this run may rename it,
// through a descriptor apart from the one the filling closes: a run beside this one that
// clears leftovers (posix/leftovers.cc) leaves a locked one. Where such a run took the
// lock first, it is removing the file, or has removed it and let the lock go (it
// unlinks only under the lock): EEXIST, and another name is tried. On any other failure
// the file is still this run's own, and is removed.
int PosixFiles::lock_temporary(int folder) {
  temporary_lock_.reset(fcntl(temporary_.get(), F_DUPFD_CLOEXEC, 0));
  int error = temporary_lock_.valid() ? 0 : errno;
  bool taken = false;
  if (error == 0) {
    struct stat st {};
    if (flock(temporary_lock_.get(), LOCK_EX | LOCK_NB) != 0) {
      // A file system without locks (some NFS) goes unlocked, as the run always went.
      if (errno != EWOULDBLOCK) return 0;
      taken = true;
    } else if (fstat(temporary_lock_.get(), &st) != 0) {
      error = errno;
    } else if (st.st_nlink == 0) {
      taken = true;
    } else {
      return 0;
    }
  }
  if (!taken) unlinkat(folder, temporary_name_, 0);
  temporary_lock_.reset();
  temporary_.reset();
  return taken ? EEXIST : error;
}

// Creates the temporary file ".brevonta-XXXXXX" beside the bulletin, as mkostemp would,
// but in that folder and never through a link, and locks it while this run lives.
Seen PosixFiles::make_temporary(const WalkEnd& found) {
  const int folder = found.folder_file.get();
  // No signal may come between the file's creation and its registration for removal.
  sigset_t all, before;
  sigfillset(&all);
  sigprocmask(SIG_BLOCK, &all, &before);
  int error = EEXIST;
  for (unsigned attempt = 0; attempt < 100 && error == EEXIST; ++attempt) {
    // Waits only before the kernel's pool is first filled, early in a boot; a read this
    // small is never cut short, and no signal may interrupt it here.
    unsigned char noise[6];
    if (getrandom(noise, sizeof noise, 0) != static_cast<ssize_t>(sizeof noise)) {
      error = errno;
      break;
    }
    char* s = temporary_name_ + snprintf(temporary_name_, sizeof temporary_name_, ".brevonta-");
    for (unsigned char c : noise) *s++ = kLetters[c % (sizeof kLetters - 1)];
    *s = '\0';
    temporary_.reset(
        openat(folder, temporary_name_, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    error = temporary_.valid() ? 0 : errno;
    if (error == 0) error = lock_temporary(folder);
  }
  if (error == 0) set_temporary_file_in(folder, temporary_name_);
  sigprocmask(SIG_SETMASK, &before, nullptr);
  if (error == EACCES || error == EROFS || error == EPERM)
    return seen(Saw::kMayNotCreateHere, error);
  return error == 0 ? seen_done() : failed(error);
}

Seen PosixFiles::fill_temporary(const WalkEnd& found, const char* data, std::size_t size) {
  const int fd = temporary_.get();
  struct stat st {};
  if (found.entry.kind != EntryKind::kMissing) {
    // The attributes of the file the walk found, as it is now.
    if (fstat(found.entry_file.get(), &st) != 0) return failed(errno);
    // The owner and group only where that is permitted, and the group alone where only
    // the owner is not (a runner in the bulletin's group who does not own it); the mode
    // always, but a setuid, setgid or sticky bit only with the owner and group it had.
    bool kept = fchown(fd, st.st_uid, st.st_gid) == 0;
    if (!kept) {
      if (errno != EPERM) return failed(errno);
      if (fchown(fd, static_cast<uid_t>(-1), st.st_gid) != 0 && errno != EPERM)
        return failed(errno);
    }
    mode_t mode = st.st_mode & 07777;
    if (!kept) mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID | S_ISVTX);
    if (fchmod(fd, mode) != 0) return failed(errno);
  } else {
    const mode_t mask = umask(0);
    umask(mask);
    if (fchmod(fd, 0666 & ~mask) != 0) return failed(errno);
  }
  if (const int error = write_all(fd, data, size); error != 0) return failed(error);
  if (fsync(fd) != 0) return failed(errno);
  const int closed = temporary_.close();
  return closed == 0 ? seen_done() : failed(closed);
}

// Renamed by name in the held folder: the system has no rename of an open file.
Seen PosixFiles::commit(WalkEnd& found) {
  const int folder = found.folder_file.get();
  const bool exists = found.entry.kind != EntryKind::kMissing;
  // A new name stays new: should it have come meanwhile, it is not replaced unseen.
  int renamed = exists ? renameat(folder, temporary_name_, folder, found.name)
                       : renameat2(folder, temporary_name_, folder, found.name, RENAME_NOREPLACE);
  if (renamed != 0 && !exists && errno == EINVAL)  // a file system without that
    renamed = renameat(folder, temporary_name_, folder, found.name);
  if (renamed != 0) return failed(errno);
  temporary_lock_.reset();
  clear_temporary_file();
  return seen_done();
}

void PosixFiles::discard(const WalkEnd& found) {
  temporary_.reset();
  unlinkat(found.folder_file.get(), temporary_name_, 0);
  temporary_lock_.reset();
  clear_temporary_file();
}

// Opened without truncation first: a bulletin that is the log must find it as it was.
// Without waiting: a FIFO that no one reads is a bulletin that cannot be opened, not a
// run that never ends.
Seen PosixFiles::open_in_place(WalkEnd& found, bool create, HeldFile& file, FileInfo& info) {
  if (found.ahead) {
    found.ahead = false;
    if (!found.ahead_seen.done()) return found.ahead_seen;
    file = std::move(found.opened_ahead);
  } else {
    file.reset(open_found(found, O_WRONLY | O_NONBLOCK | (create ? O_CREAT | O_EXCL : 0)));
    if (!file.valid()) return failed(errno);
  }
  int error = 0;
  if (!info_of(file.get(), info, error)) return seen(Saw::kUntold, error);
  return seen_done();
}

Seen PosixFiles::ready_in_place(HeldFile& file, const FileInfo& info, bool bounded) {
  if (!bounded) {
    const int status = fcntl(file.get(), F_GETFL);
    if (status < 0 || fcntl(file.get(), F_SETFL, status & ~O_NONBLOCK) != 0) return failed(errno);
  }
  if (info.regular && ftruncate(file.get(), 0) != 0) return failed(errno);
  return seen_done();
}

Seen PosixFiles::write_in_place(HeldFile& file, const char* data, std::size_t size, bool bounded) {
  const int error = bounded ? write_within(file.get(), data, size, bulletin_stall_ms())
                            : write_all(file.get(), data, size);
  // Only a bounded write stalls; an ETIMEDOUT from any other (NFS) is a failed write.
  if (bounded && error == ETIMEDOUT) return seen(Saw::kStalled, error);
  if (error != 0) return failed(error);
  const int closed = file.close();
  return closed == 0 ? seen_done() : failed(closed);
}

std::unique_ptr<FilePrimitives> system_file_primitives() {
  return std::make_unique<PosixFiles>();
}

int Descriptor::close() {
  if (fd_ < 0) return 0;
  const int result = ::close(fd_);
  fd_ = -1;
  return result == 0 ? 0 : errno;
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
