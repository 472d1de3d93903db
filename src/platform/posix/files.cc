#include "platform/files.h"

#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/fsuid.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "platform/signals.h"
#include "platform/posix/temporary_file.h"

namespace {

// The file system of /proc, whose links name open files rather than paths.
constexpr long kProcMagic = 0x9fa0;
// As many links as the kernel itself follows in one name.
constexpr int kMaxLinks = 40;
// The groups a user's rights are taken with: fewer than the user has only narrows them.
constexpr int kMaxGroups = 256;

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

constexpr WriteResult kGoOn{WriteOutcome::kWritten, 0};

bool go_on(const WriteResult& r) {
  return r.outcome == WriteOutcome::kWritten;
}

// Whose rights the bulletin is written with. A run as root uses root's own only as long
// as every name on the way to the bulletin is root's: once a name is in a user's hands
// (in a folder of theirs, theirs in a sticky folder others may write, a link of
// theirs), the rest of the way is walked, and the bulletin written, with that user's
// rights alone, through setfsuid, setfsgid and their groups, so that the kernel checks
// every step as it would for them; leaving fsuid 0 also drops the capabilities that
// override file permissions. Doing the write as that user, rather than refusing, keeps
// a board user's own names working for root. The scan's threads have ended by then:
// fsuid and fsgid apply to this thread alone.
class Rights {
 public:
  Rights() : root_(geteuid() == 0) {}
  ~Rights() { give_back(); }
  Rights(const Rights&) = delete;
  Rights& operator=(const Rights&) = delete;

  // Before looking up a name in |folder|: a name in a folder of a user's, or in a
  // folder others may write, is looked up with the rights of whoever could have put it
  // there, or not at all.
  WriteResult enter(const struct stat& folder) {
    if (!root_) return kGoOn;
    // Anyone among the others could have put any name there: there is no one user to be.
    if (open_to_others(folder) && (folder.st_mode & S_ISVTX) == 0 && folder.st_uid == 0)
      return result(WriteOutcome::kOpenFolder);
    return become(folder.st_uid, folder.st_gid);
  }

  // Before going by the name in |folder| that turned out to be |entry|: a sticky folder
  // keeps others to their own names, and a link is its owner's choice.
  WriteResult go_by(const struct stat& folder, const struct stat& entry) {
    if (!root_) return kGoOn;
    if ((open_to_others(folder) && (folder.st_mode & S_ISVTX) != 0) || S_ISLNK(entry.st_mode))
      return become(entry.st_uid, entry.st_gid);
    return kGoOn;
  }

 private:
  static bool open_to_others(const struct stat& folder) {
    return (folder.st_mode & S_IWOTH) != 0 ||
           ((folder.st_mode & S_IWGRP) != 0 && folder.st_gid != 0);
  }

  WriteResult become(uid_t user, gid_t group) {
    if (user == 0) return kGoOn;
    if (changed_) return user == user_ ? kGoOn : result(WriteOutcome::kTwoUsers);
    // The user's groups, as a login of theirs gets them; a number without an account
    // gets the group of the name that brought it in, and no other.
    gid_t groups[kMaxGroups];
    int count = 1;
    groups[0] = group;
    struct passwd pw {};
    struct passwd* found = nullptr;
    char text[16384];
    if (getpwuid_r(user, &pw, text, sizeof text, &found) == 0 && found != nullptr) {
      group = pw.pw_gid;
      count = kMaxGroups;
      if (getgrouplist(pw.pw_name, group, groups, &count) < 0) count = kMaxGroups;
    }
    saved_count_ = getgroups(kMaxGroups, saved_groups_);
    if (saved_count_ < 0) return result(WriteOutcome::kNoRights, errno);
    if (setgroups(static_cast<std::size_t>(count), groups) != 0)
      return result(WriteOutcome::kNoRights, errno);
    changed_ = true;
    user_ = user;
    setfsgid(group);
    setfsuid(user);
    // Each tells only the value before; asked again with an invalid one, the value now.
    if (static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1))) != user ||
        static_cast<gid_t>(setfsgid(static_cast<gid_t>(-1))) != group) {
      return result(WriteOutcome::kNoRights, EPERM);
    }
    return kGoOn;
  }

  void give_back() {
    if (!changed_) return;
    setfsuid(geteuid());
    setfsgid(getegid());
    setgroups(static_cast<std::size_t>(saved_count_), saved_groups_);
    changed_ = false;
  }

  bool root_;
  bool changed_ = false;
  uid_t user_ = 0;
  gid_t saved_groups_[kMaxGroups];
  int saved_count_ = 0;
};

// The bulletin, found: a name in a folder held open, so that everything done to it
// afterwards is done to that folder, whatever happens to the path meanwhile.
struct Target {
  int folder = -1;  // an O_PATH descriptor
  char name[NAME_MAX + 1] = {};
  bool exists = false;
  bool open_file = false;  // a link of /proc's that names an open file: written through it
  struct stat st {};

  Target() = default;
  Target(const Target&) = delete;
  Target& operator=(const Target&) = delete;
  ~Target() {
    if (folder >= 0) close(folder);
  }
};

// Opens the folder where a path's walk begins, and tells who owns it.
bool open_start(bool absolute, int& folder, struct stat& st) {
  folder = open(absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return false;
  if (fstat(folder, &st) == 0) return true;
  const int error = errno;
  close(folder);
  folder = -1;
  errno = error;
  return false;
}

// Walks |path| one name at a time, each looked up without following links in the
// folder the walk stands in, and each link's text put in its place by hand: the kernel
// never resolves a link for it, so that what was checked is what is used, and a link
// swapped meanwhile changes nothing. A link in /proc that is the last name (such as
// /dev/stdout) stands for an open file, not for its text: that file is the bulletin.
WriteResult resolve(const char* path, Rights& rights, Target& t) {
  // An empty name names nothing: it is reported as any name that cannot be created.
  if (*path == '\0') return result(WriteOutcome::kCannotOpen, ENOENT);
  char pending[PATH_MAX];  // what is left of the way
  const std::size_t length = strlen(path);
  if (length >= sizeof pending) return result(WriteOutcome::kCannotOpen, ENAMETOOLONG);
  memcpy(pending, path, length + 1);
  int folder = -1;
  struct stat folder_st {};
  if (!open_start(pending[0] == '/', folder, folder_st))
    return result(WriteOutcome::kCannotOpen, errno);
  auto fail = [&](WriteResult r) {
    close(folder);
    return r;
  };
  const char* rest = pending;
  int links = 0;
  for (;;) {
    while (*rest == '/') ++rest;
    // The path ends in a folder.
    if (*rest == '\0') return fail(result(WriteOutcome::kCannotOpen, EISDIR));
    const char* end = strchrnul(rest, '/');
    const std::size_t size = static_cast<std::size_t>(end - rest);
    if (size > NAME_MAX) return fail(result(WriteOutcome::kCannotOpen, ENAMETOOLONG));
    char name[NAME_MAX + 1];
    memcpy(name, rest, size);
    name[size] = '\0';
    const bool last = *end == '\0';

    WriteResult r = rights.enter(folder_st);
    if (!go_on(r)) return fail(r);
    const int fd = openat(folder, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      const int error = errno;
      if (!last || error != ENOENT) return fail(result(WriteOutcome::kCannotOpen, error));
      t.folder = folder;
      memcpy(t.name, name, size + 1);
      return kGoOn;
    }
    struct stat st {};
    r = fstat(fd, &st) == 0 ? rights.go_by(folder_st, st)
                            : result(WriteOutcome::kCannotOpen, errno);
    if (!go_on(r)) {
      close(fd);
      return fail(r);
    }

    if (S_ISLNK(st.st_mode)) {
      struct statfs fs {};
      if (last && fstatfs(fd, &fs) == 0 && fs.f_type == kProcMagic) {
        close(fd);
        t.folder = folder;
        memcpy(t.name, name, size + 1);
        t.exists = true;
        t.open_file = true;
        t.st = st;
        return kGoOn;
      }
      char target[PATH_MAX];
      const ssize_t n = ++links > kMaxLinks ? -1 : readlinkat(fd, "", target, sizeof target);
      const int error = links > kMaxLinks ? ELOOP : errno;
      close(fd);
      if (n < 0) return fail(result(WriteOutcome::kCannotOpen, error));
      const std::size_t text = static_cast<std::size_t>(n);
      const std::size_t tail = strlen(end);
      if (text == 0) return fail(result(WriteOutcome::kCannotOpen, ENOENT));
      if (text >= sizeof target || text + tail >= sizeof pending)
        return fail(result(WriteOutcome::kCannotOpen, ENAMETOOLONG));
      // The link's text takes the link's place in what is left of the way.
      memmove(pending + text, end, tail + 1);
      memcpy(pending, target, text);
      rest = pending;
      if (pending[0] == '/') {
        close(folder);
        if (!open_start(true, folder, folder_st)) return result(WriteOutcome::kCannotOpen, errno);
      }
      continue;
    }
    if (last && !S_ISDIR(st.st_mode)) {
      close(fd);
      t.folder = folder;
      memcpy(t.name, name, size + 1);
      t.exists = true;
      t.st = st;
      return kGoOn;
    }
    if (!S_ISDIR(st.st_mode)) {
      close(fd);
      return fail(result(WriteOutcome::kCannotOpen, ENOTDIR));
    }
    close(folder);
    folder = fd;
    folder_st = st;
    rest = end;
  }
}

// Opens the bulletin itself and writes over what it held. |flags|: how it is opened
// besides for writing.
WriteResult write_in_place(const Target& t, int flags, const char* data, std::size_t size,
                           const FileId& log) {
  // Opened without truncation first: a bulletin that is the log must find it as it was.
  // Without waiting: a FIFO that no one reads is a bulletin that cannot be opened, not a
  // run that never ends.
  const int fd = openat(t.folder, t.name, O_WRONLY | O_NONBLOCK | O_CLOEXEC | flags, 0666);
  if (fd < 0) return result(WriteOutcome::kCannotOpen, errno);
  struct stat st {};
  WriteResult r = result(WriteOutcome::kWritten);
  const int status = fcntl(fd, F_GETFL);
  // Once open, it is written as any file is, waiting for a slow reader.
  if (status < 0 || fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
    r = result(WriteOutcome::kCannotOpen, errno);
  } else if (fstat(fd, &st) != 0) {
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

// Creates a temporary file ".brevonta-XXXXXX" in |folder|, as mkostemp would, but in
// that folder and never through a link.
int make_temporary(int folder, char (&name)[32]) {
  static constexpr char kLetters[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  for (unsigned attempt = 0; attempt < 100; ++attempt) {
    unsigned char noise[6];
    if (getrandom(noise, sizeof noise, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof noise)) {
      struct timespec now {};
      clock_gettime(CLOCK_REALTIME, &now);
      unsigned long mix = static_cast<unsigned long>(now.tv_nsec) ^
                          (static_cast<unsigned long>(getpid()) << 16) ^ (attempt * 7919u);
      for (auto& c : noise) {
        c = static_cast<unsigned char>(mix);
        mix = mix * 6364136223846793005u + 1442695040888963407u;
        mix ^= mix >> 29;
      }
    }
    char* s = name + snprintf(name, sizeof name, ".brevonta-");
    for (unsigned char c : noise) *s++ = kLetters[c % (sizeof kLetters - 1)];
    *s = '\0';
    const int fd = openat(folder, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

// Everything after the temporary file exists; on failure it is removed again.
WriteResult fill_and_rename(int fd, const Target& t, const char* temporary, const char* data,
                            std::size_t size) {
  bool ok = true;
  if (t.exists) {
    // The owner and group only where that is permitted, and the group alone where only
    // the owner is not (a runner in the bulletin's group who does not own it); the mode
    // always.
    if (fchown(fd, t.st.st_uid, t.st.st_gid) != 0) {
      if (errno != EPERM) {
        ok = false;
      } else if (fchown(fd, static_cast<uid_t>(-1), t.st.st_gid) != 0 && errno != EPERM) {
        ok = false;
      }
    }
    ok = ok && fchmod(fd, t.st.st_mode & 07777) == 0;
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
  if (ok) {
    // A new name stays new: should it have come meanwhile, it is not replaced unseen.
    int renamed = t.exists ? renameat(t.folder, temporary, t.folder, t.name)
                           : renameat2(t.folder, temporary, t.folder, t.name, RENAME_NOREPLACE);
    if (renamed != 0 && !t.exists && errno == EINVAL)  // a file system without that
      renamed = renameat(t.folder, temporary, t.folder, t.name);
    if (renamed == 0) {
      clear_temporary_file();
      return result(WriteOutcome::kWritten);
    }
    error = errno;
  }
  unlinkat(t.folder, temporary, 0);
  clear_temporary_file();
  return result(WriteOutcome::kFailed, error);
}

// Writes the bulletin whole to a temporary file beside it and renames that over it.
WriteResult replace(const Target& t, const char* data, std::size_t size, const FileId& log) {
  const int in_place = t.exists ? O_NOFOLLOW : O_CREAT | O_EXCL | O_NOFOLLOW;
  char temporary[32];
  // No signal may come between the file's creation and its registration for removal.
  sigset_t all, before;
  sigfillset(&all);
  sigprocmask(SIG_BLOCK, &all, &before);
  const int fd = make_temporary(t.folder, temporary);
  const int error = errno;
  if (fd >= 0) set_temporary_file_in(t.folder, temporary);
  sigprocmask(SIG_SETMASK, &before, nullptr);
  if (fd < 0) {
    if (may_not_create_here(error)) return write_in_place(t, in_place, data, size, log);
    return result(WriteOutcome::kCannotOpen, error);
  }
  return fill_and_rename(fd, t, temporary, data, size);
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
  Rights rights;
  Target t;
  const WriteResult found = resolve(name, rights, t);
  if (!go_on(found)) return found;
  // The open file itself, reached through its link; and whatever is not a plain file
  // with one name (a device, a FIFO, a file with other names that must keep showing it).
  if (t.open_file) return write_in_place(t, 0, data, size, log);
  if (!t.exists) return replace(t, data, size, log);
  if (id_of(t.st) == log) return result(WriteOutcome::kIsTheLog);
  if (!S_ISREG(t.st.st_mode) || t.st.st_nlink > 1)
    return write_in_place(t, O_NOFOLLOW, data, size, log);
  // As opening it for writing would: a bulletin its runner may not write is refused.
  if (faccessat(t.folder, t.name, W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0)
    return result(WriteOutcome::kCannotOpen, errno);
  return replace(t, data, size, log);
}
