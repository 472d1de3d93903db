// The POSIX primitives of a run's files (platform/file_primitives.h), and the run's
// files over them under the portable rules (platform/file_rules.h).
#include "platform/files.h"

#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>
#include <utility>

#include "platform/file_primitives.h"
#include "platform/file_rules.h"
#include "platform/posix/acl.h"
#include "platform/posix/bounded_write.h"
#include "platform/posix/descriptor.h"
#include "platform/posix/mount_facts.h"
#include "platform/posix/proc_owner.h"
#include "platform/posix/temporary_file.h"
#include "platform/posix/watchdog.h"
#include "platform/signals.h"

namespace {

// The file system of /proc, whose links name open files rather than paths.
constexpr long kProcMagic = 0x9fa0;
// As many links as the kernel itself follows in one name.
constexpr int kMaxLinks = 40;
// How long a bulletin of a run that started as root may take no bytes before the run
// gives it up: a reader of a user's may be slow, but may not hold the run for ever.
constexpr int kStallMs = 30000;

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

WriteResult result(WriteOutcome outcome, int error = 0) {
  return WriteResult{outcome, error};
}

EntryKind kind_of(const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return EntryKind::kFolder;
  if (S_ISLNK(st.st_mode)) return EntryKind::kLink;
  if (S_ISREG(st.st_mode)) return EntryKind::kRegular;
  if (S_ISFIFO(st.st_mode)) return EntryKind::kFifo;
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return EntryKind::kDevice;
  return EntryKind::kOther;
}

// Whether anyone but |owner| is in |group|: a member its entry names, or an account
// whose own group it is. When that cannot be told, someone may be: a group without an
// entry may still be given to anyone (by setgroups, or by a directory service that did
// not answer).
bool group_holds_others(gid_t group, uid_t owner) {
  char text[16384];
  struct group gr {};
  struct group* found_group = nullptr;
  if (getgrgid_r(group, &gr, text, sizeof text, &found_group) != 0 || found_group == nullptr)
    return true;
  for (char** member = gr.gr_mem; *member != nullptr; ++member) {
    char account_text[16384];
    struct passwd pw {};
    struct passwd* found = nullptr;
    if (getpwnam_r(*member, &pw, account_text, sizeof account_text, &found) != 0 ||
        found == nullptr || pw.pw_uid != owner)
      return true;
  }
  bool others = false;
  setpwent();
  for (;;) {
    struct passwd pw {};
    struct passwd* found = nullptr;
    const int error = getpwent_r(&pw, text, sizeof text, &found);
    if (error == ENOENT) break;
    if (error != 0 || found == nullptr || (pw.pw_gid == group && pw.pw_uid != owner)) {
      others = true;
      break;
    }
  }
  endpwent();
  return others;
}

FolderFacts facts_of(int fd, const struct stat& st, bool judging) {
  FolderFacts facts{.owner = st.st_uid,
                    .sticky = (st.st_mode & S_ISVTX) != 0,
                    .group_may_write = (st.st_mode & S_IWGRP) != 0,
                    .others_may_write = (st.st_mode & S_IWOTH) != 0,
                    .group_is_owners_alone = false};
  // With an ACL the group bits are its mask: its entries say who may write.
  if (judging && facts.group_may_write) {
    switch (acl_write(fd, st.st_uid, st.st_gid, group_holds_others)) {
      case AclWrite::kNoAcl:
        facts.group_is_owners_alone = !group_holds_others(st.st_gid, st.st_uid);
        break;
      case AclWrite::kOwnerAlone:
        facts.group_is_owners_alone = true;
        break;
      case AclWrite::kOthers:
        break;
    }
  }
  return facts;
}

// What lies on a mount whose owners a user may decide (posix/mount_facts.h) is in no
// one user's hands; nothing on it is asked about, since its daemon may never answer.
constexpr FolderFacts kUsersMountFolder{.owner = kSeveralUsers,
                                        .sticky = false,
                                        .group_may_write = false,
                                        .others_may_write = true,
                                        .group_is_owners_alone = false};
constexpr EntryFacts kUsersMountEntry{
    .kind = EntryKind::kOther, .owner = kSeveralUsers, .links = 1, .id = {}};

// Whether |fd| is on such a mount, told from the mount it is on (|mount|) unless that is
// |within|, the mount of the folder it was found in, already judged.
bool on_users_mount(int fd, long long within, long long& mount) {
  mount = mount_of_descriptor(fd);
  return mount < 0 || (mount != within && mount_in_users_hands(mount));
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

// One walk: the folder it stands in, held open, and what is left of the name; once it
// has ended, what it found there.
struct WalkState {
  Descriptor folder;  // O_PATH
  struct stat folder_st {};
  FolderFacts facts;
  long long mount = -1;  // the mount |folder| is on, where the walk is judged
  char pending[PATH_MAX] = {};
  std::size_t rest = 0;  // where the next name starts in |pending|
  int links = 0;
  // What it found: the name in |folder| ("." for the folder itself).
  char name[NAME_MAX + 1] = {};
  struct stat st {};
  EntryKind kind = EntryKind::kMissing;
  bool found = false;  // the walk has ended there
};

class PosixFiles final : public FilePrimitives {
 public:
  bool privileged() override { return geteuid() == 0; }
  WalkEnd walk(Way way, const char* name, WalkJudge& judge) override;
  int become(UserId user) override;
  FileHandle open_found_log(bool without_waiting, FileInfo& info, int& error) override;
  int check_writable() override;
  int make_temporary() override;
  int fill_temporary(const char* data, std::size_t size) override;
  int commit() override;
  void discard() override;
  WriteResult write_in_place(const char* data, std::size_t size, const FileId& log, bool create,
                             bool give_up) override;

 private:
  WalkState& bulletin() { return ways_[static_cast<int>(Way::kBulletin)]; }

  WalkState ways_[2];
  Descriptor temporary_;
  // The bulletin opened before the run became its user (an open file on root's way),
  // or why it could not be.
  bool held_ = false;
  Descriptor held_file_;
  int held_error_ = 0;
  char temporary_name_[32] = {};
  const char* log_name_ = "";  // as it was given, for the watch over the user's part
};

// A link of /proc's that stands for an open file: its owner is the process's, and what
// it is, the open file's. A judged walk takes only a link of a process of root's own,
// and none to a file on a mount of a user's, which it does not ask about.
void open_file_facts(int folder, const char* name, bool judging, EntryFacts& entry) {
  if (judging) {
    if (!process_is_roots(folder) || open_file_in_users_hands(folder, name)) {
      entry.owner = kSeveralUsers;
      return;
    }
    entry.owner = kSystemUser;
  }
  struct stat target {};
  if (fstatat(folder, name, &target, 0) == 0) entry.id = id_of(target);
}

WalkEnd ended(WalkEnd::Kind kind, int error = 0) {
  WalkEnd end;
  end.kind = kind;
  end.error = error;
  return end;
}

// Opens the folder where a path's walk begins.
bool open_start(WalkState& w, bool absolute, bool judging) {
  w.folder.reset(open(absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!w.folder.valid()) return false;
  if (judging && on_users_mount(w.folder.get(), -1, w.mount)) {
    w.folder_st = {};
    w.facts = kUsersMountFolder;
    return true;
  }
  if (fstat(w.folder.get(), &w.folder_st) != 0) return false;
  w.facts = facts_of(w.folder.get(), w.folder_st, judging);
  return true;
}

// Walks the name one name at a time, each looked up without following links in the
// folder the walk stands in, and each link's text put in its place by hand: the kernel
// never resolves a link for it, so that what was judged is what is used, and a link
// swapped meanwhile changes nothing. A link in /proc that is the last name (such as
// /dev/stdout) stands for an open file, not for its text.
//
// It is one long loop on purpose: every step reads and changes the same few things (the
// folder held open, what is left of the path, the links followed so far), and each of
// its returns is one of the walk's own ends; cut into functions, that state would be
// handed around by reference and the ends split from the steps that reach them.
WalkEnd PosixFiles::walk(Way way, const char* path, WalkJudge& judge) {
  WalkState& w = ways_[static_cast<int>(way)];
  const bool judging = judge.judging();
  if (path != nullptr) {
    if (way == Way::kLog) log_name_ = path;
    w.links = 0;
    w.rest = 0;
    w.found = false;
    w.folder.reset();
    // An empty name names nothing: it is reported as any name that cannot be found.
    if (*path == '\0') return ended(WalkEnd::Kind::kFailed, ENOENT);
    const std::size_t length = strlen(path);
    if (length >= sizeof w.pending) return ended(WalkEnd::Kind::kFailed, ENAMETOOLONG);
    memcpy(w.pending, path, length + 1);
    if (!open_start(w, path[0] == '/', judging)) return ended(WalkEnd::Kind::kFailed, errno);
  } else if (!w.folder.valid()) {
    return ended(WalkEnd::Kind::kFailed, EBADF);
  }
  for (;;) {
    std::size_t at = w.rest;
    while (w.pending[at] == '/') ++at;
    WalkEnd end;
    end.kind = WalkEnd::Kind::kFound;
    end.folder = w.facts;
    if (w.pending[at] == '\0') {
      // The name ends in the folder the walk stands in.
      w.rest = at;
      memcpy(w.name, ".", 2);
      w.st = w.folder_st;
      w.kind = EntryKind::kFolder;
      w.found = true;
      end.entry = EntryFacts{.kind = EntryKind::kFolder,
                             .owner = w.st.st_uid,
                             .links = static_cast<std::uint64_t>(w.st.st_nlink),
                             .id = id_of(w.st)};
      return end;
    }
    char* const start = w.pending + at;
    char* const stop = strchrnul(start, '/');
    const std::size_t size = static_cast<std::size_t>(stop - start);
    if (size > NAME_MAX) return ended(WalkEnd::Kind::kFailed, ENAMETOOLONG);
    char name[NAME_MAX + 1];
    memcpy(name, start, size);
    name[size] = '\0';
    const bool last = *stop == '\0';
    w.rest = at;  // a hand-over takes this step again

    Step step = judge.enter(w.facts);
    if (step == Step::kHandOver) return ended(WalkEnd::Kind::kHandedOver);
    if (step == Step::kRefuse) return ended(WalkEnd::Kind::kRefused);
    Descriptor fd(openat(w.folder.get(), name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    long long mount = w.mount;
    struct stat st {};
    EntryFacts& entry = end.entry;
    if (!fd.valid()) {
      if (!last || errno != ENOENT) return ended(WalkEnd::Kind::kFailed, errno);
      entry.kind = EntryKind::kMissing;
    } else if (judging && on_users_mount(fd.get(), w.mount, mount)) {
      entry = kUsersMountEntry;
    } else {
      if (fstat(fd.get(), &st) != 0) return ended(WalkEnd::Kind::kFailed, errno);
      entry = EntryFacts{.kind = kind_of(st),
                         .owner = st.st_uid,
                         .links = static_cast<std::uint64_t>(st.st_nlink),
                         .id = id_of(st)};
      struct statfs fs {};
      if (entry.kind == EntryKind::kLink && last && fstatfs(fd.get(), &fs) == 0 &&
          fs.f_type == kProcMagic) {
        entry.kind = EntryKind::kOpenFile;
        open_file_facts(w.folder.get(), name, judging, entry);
      }
    }
    step = judge.go_by(w.facts, entry);
    if (step == Step::kHandOver) return ended(WalkEnd::Kind::kHandedOver);
    if (step == Step::kRefuse) return ended(WalkEnd::Kind::kRefused);

    const bool here = entry.kind == EntryKind::kMissing || entry.kind == EntryKind::kOpenFile ||
                      (last && entry.kind != EntryKind::kFolder && entry.kind != EntryKind::kLink);
    if (here) {
      memcpy(w.name, name, size + 1);
      w.st = st;
      w.kind = entry.kind;
      w.found = true;
      w.rest = static_cast<std::size_t>(stop - w.pending);
      return end;
    }
    if (entry.kind == EntryKind::kLink) {
      char target[PATH_MAX];
      const ssize_t n =
          ++w.links > kMaxLinks ? -1 : readlinkat(fd.get(), "", target, sizeof target);
      if (n < 0) return ended(WalkEnd::Kind::kFailed, w.links > kMaxLinks ? ELOOP : errno);
      const std::size_t text = static_cast<std::size_t>(n);
      const std::size_t tail = strlen(stop);
      if (text == 0) return ended(WalkEnd::Kind::kFailed, ENOENT);
      if (text >= sizeof target || text + tail >= sizeof w.pending)
        return ended(WalkEnd::Kind::kFailed, ENAMETOOLONG);
      // The link's text takes the link's place in what is left of the way.
      memmove(w.pending + text, stop, tail + 1);
      memcpy(w.pending, target, text);
      w.rest = 0;
      if (w.pending[0] == '/' && !open_start(w, true, judging))
        return ended(WalkEnd::Kind::kFailed, errno);
      continue;
    }
    if (entry.kind != EntryKind::kFolder) return ended(WalkEnd::Kind::kFailed, ENOTDIR);
    w.facts = facts_of(fd.get(), st, judging);
    w.mount = mount;
    w.folder = std::move(fd);
    w.folder_st = st;
    w.rest = static_cast<std::size_t>(stop - w.pending);
  }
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

// Becomes |user| wholly, in a child that a parent of root's watches for so long
// (posix/watchdog.h): the groups of their account (a number without one gets the
// kernel's overflow group, and no other), then the group ids, then the user ids, real,
// effective and saved; no capability may be left, no program run later may gain any,
// and the process stays closed to the user's debuggers (it holds what root opened).
int PosixFiles::become(UserId user) {
  const uid_t uid = static_cast<uid_t>(user);
  if (static_cast<UserId>(uid) != user || uid == 0) return EINVAL;
  // An open file on root's way named through /proc (/dev/stdout of a root shell) is
  // opened now, with root's rights, as all of root's way is: the user may not reopen it.
  // It is opened before the fork: the name goes through the /proc entry of this
  // process, which becomes the parent, and the parent closes all it holds at once.
  const WalkState& t = bulletin();
  if (t.found && t.kind == EntryKind::kOpenFile) {
    held_ = true;
    held_file_.reset(openat(t.folder.get(), t.name, O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    held_error_ = held_file_.valid() ? 0 : errno;
  }
  // The rest of the run is the user's, who may stop it or feed it for ever: it goes on
  // in a child, watched by a parent that stays root.
  if (const int error = watch_over_users_part(log_name_); error != 0) return error;
  gid_t gid = 0;
  char text[16384];
  struct passwd pw {};
  struct passwd* found = nullptr;
  const int looked_up = getpwuid_r(uid, &pw, text, sizeof text, &found);
  if (looked_up == 0 && found != nullptr) {
    gid = pw.pw_gid;
    if (initgroups(pw.pw_name, gid) != 0) return errno;
  } else if (looked_up != 0 && looked_up != ENOENT && looked_up != ESRCH) {
    return looked_up;
  } else {
    gid = overflow_group();
    if (setgroups(0, nullptr) != 0) return errno;
  }
  if (setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0) return errno;
  uid_t real = 0, effective = 0, saved = 0;
  gid_t real_group = 0, effective_group = 0, saved_group = 0;
  if (getresuid(&real, &effective, &saved) != 0 || real != uid || effective != uid ||
      saved != uid || getresgid(&real_group, &effective_group, &saved_group) != 0 ||
      real_group != gid || effective_group != gid || saved_group != gid)
    return EPERM;
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0)
    return errno;
  return no_capability_left() ? 0 : EPERM;
}

FileHandle PosixFiles::open_found_log(bool without_waiting, FileInfo& info, int& error) {
  const WalkState& w = ways_[static_cast<int>(Way::kLog)];
  int flags = O_RDONLY | O_CLOEXEC;
  if (w.kind != EntryKind::kOpenFile) flags |= O_NOFOLLOW;
  if (without_waiting) flags |= O_NONBLOCK;
  Descriptor fd(openat(w.folder.get(), w.name, flags));
  if (!fd.valid()) {
    error = errno;
    return kNoFile;
  }
  if (without_waiting) {
    const int status = fcntl(fd.get(), F_GETFL);
    if (status < 0 || fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0) {
      error = errno;
      return kNoFile;
    }
  }
  if (!info_of(fd.get(), info, error)) return kNoFile;
  return fd.release();
}

int PosixFiles::check_writable() {
  const WalkState& t = bulletin();
  return faccessat(t.folder.get(), t.name, W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

// Creates the temporary file ".brevonta-XXXXXX" beside the bulletin, as mkostemp would,
// but in that folder and never through a link.
int PosixFiles::make_temporary() {
  static constexpr char kLetters[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  const int folder = bulletin().folder.get();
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
  }
  if (error == 0) set_temporary_file_in(folder, temporary_name_);
  sigprocmask(SIG_SETMASK, &before, nullptr);
  return error;
}

int PosixFiles::fill_temporary(const char* data, std::size_t size) {
  const WalkState& t = bulletin();
  const int fd = temporary_.get();
  if (t.kind != EntryKind::kMissing) {
    // The owner and group only where that is permitted, and the group alone where only
    // the owner is not (a runner in the bulletin's group who does not own it); the mode
    // always, but a setuid, setgid or sticky bit only with the owner and group it had.
    bool kept = fchown(fd, t.st.st_uid, t.st.st_gid) == 0;
    if (!kept) {
      if (errno != EPERM) return errno;
      if (fchown(fd, static_cast<uid_t>(-1), t.st.st_gid) != 0 && errno != EPERM) return errno;
    }
    mode_t mode = t.st.st_mode & 07777;
    if (!kept) mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID | S_ISVTX);
    if (fchmod(fd, mode) != 0) return errno;
  } else {
    const mode_t mask = umask(0);
    umask(mask);
    if (fchmod(fd, 0666 & ~mask) != 0) return errno;
  }
  if (const int error = write_all(fd, data, size); error != 0) return error;
  if (fsync(fd) != 0) return errno;
  return temporary_.close();
}

int PosixFiles::commit() {
  const WalkState& t = bulletin();
  const int folder = t.folder.get();
  const bool exists = t.kind != EntryKind::kMissing;
  // A new name stays new: should it have come meanwhile, it is not replaced unseen.
  int renamed = exists ? renameat(folder, temporary_name_, folder, t.name)
                       : renameat2(folder, temporary_name_, folder, t.name, RENAME_NOREPLACE);
  if (renamed != 0 && !exists && errno == EINVAL)  // a file system without that
    renamed = renameat(folder, temporary_name_, folder, t.name);
  if (renamed != 0) return errno;
  clear_temporary_file();
  return 0;
}

void PosixFiles::discard() {
  temporary_.reset();
  unlinkat(bulletin().folder.get(), temporary_name_, 0);
  clear_temporary_file();
}

// Opens the bulletin itself and writes over what it held.
WriteResult PosixFiles::write_in_place(const char* data, std::size_t size, const FileId& log,
                                       bool create, bool give_up) {
  const WalkState& t = bulletin();
  // Through a link of /proc's, the open file it stands for; else never through a link.
  int flags = t.kind == EntryKind::kOpenFile ? 0 : O_NOFOLLOW;
  if (create) flags |= O_CREAT | O_EXCL;
  // Opened without truncation first: a bulletin that is the log must find it as it was.
  // Without waiting: a FIFO that no one reads is a bulletin that cannot be opened, not a
  // run that never ends.
  Descriptor fd;
  if (held_) {
    held_ = false;
    if (held_error_ != 0) return result(WriteOutcome::kCannotOpen, held_error_);
    fd = std::move(held_file_);
  } else {
    fd.reset(openat(t.folder.get(), t.name, O_WRONLY | O_NONBLOCK | O_CLOEXEC | flags, 0666));
  }
  if (!fd.valid()) return result(WriteOutcome::kCannotOpen, errno);
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return result(WriteOutcome::kCannotCheck, errno);
  if (id_of(st) == log) return result(WriteOutcome::kIsTheLog);
  // Once open, it is written as any file is, waiting for a slow reader; but in a run
  // that started as root, a FIFO, pipe or device only for so long.
  const bool bounded = give_up && !S_ISREG(st.st_mode);
  if (!bounded) {
    const int status = fcntl(fd.get(), F_GETFL);
    if (status < 0 || fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0)
      return result(WriteOutcome::kCannotOpen, errno);
  }
  if (S_ISREG(st.st_mode) && ftruncate(fd.get(), 0) != 0)
    return result(WriteOutcome::kCannotOpen, errno);
  const int error =
      bounded ? write_within(fd.get(), data, size, kStallMs) : write_all(fd.get(), data, size);
  // Only a bounded write stalls; an ETIMEDOUT from any other (NFS) is a failed write.
  if (bounded && error == kStalled) return result(WriteOutcome::kCannotOpen, error);
  if (error != 0) return result(WriteOutcome::kFailed, error);
  if (const int closed = fd.close(); closed != 0) return result(WriteOutcome::kFailed, closed);
  return result(WriteOutcome::kWritten);
}

}  // namespace

FileRules& run_file_rules() {
  static PosixFiles files;
  static FileRules rules(files);
  return rules;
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
