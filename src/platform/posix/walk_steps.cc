// The POSIX steps of the walk (platform/walk.h): each name opened O_PATH | O_NOFOLLOW
// relative to the folder before it, and what the rules are told of it.
#include <fcntl.h>
#include <grp.h>
#include <linux/magic.h>
#include <pwd.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/posix/acl.h"
#include "platform/posix/mount_facts.h"
#include "platform/posix/posix_files.h"
#include "platform/posix/proc_owner.h"

namespace {

EntryKind kind_of(const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return EntryKind::kFolder;
  if (S_ISLNK(st.st_mode)) return EntryKind::kLink;
  if (S_ISREG(st.st_mode)) return EntryKind::kRegular;
  if (S_ISFIFO(st.st_mode)) return EntryKind::kFifo;
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return EntryKind::kDevice;
  return EntryKind::kOther;
}

EntryFacts entry_facts(const struct stat& st) {
  return EntryFacts{.kind = kind_of(st),
                    .owner = st.st_uid,
                    .links = static_cast<std::uint64_t>(st.st_nlink),
                    .id = id_of(st)};
}

Seen failed(int error) {
  return seen(Saw::kFailed, error);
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

}  // namespace

Seen PosixFiles::take_name(const char* name, WalkPath& path) {
  const std::size_t length = strlen(name);
  if (length >= sizeof path.text) return failed(ENAMETOOLONG);
  memcpy(path.text, name, length + 1);
  return seen_done();
}

Seen PosixFiles::open_start(const WalkPath& path, std::size_t& rest, WalkFolder& start, WalkEntry&,
                            bool judging) {
  start.file.reset(open(path.text[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!start.file.valid()) return failed(errno);
  rest = 0;
  long long mount = -1;
  if (judging && on_users_mount(start.file.get(), -1, mount)) {
    start.facts = kUsersMountFolder;
    start.itself =
        EntryFacts{.kind = EntryKind::kFolder, .owner = kSeveralUsers, .links = 1, .id = {}};
    return seen_done();
  }
  start.mount = mount;
  struct stat st {};
  if (fstat(start.file.get(), &st) != 0) return failed(errno);
  start.facts = facts_of(start.file.get(), st, judging);
  start.itself = entry_facts(st);
  return seen_done();
}

Seen PosixFiles::look_up(const WalkFolder& folder, const PathChar* name, bool last,
                         WalkEntry& entry, bool judging) {
  entry.file.reset(openat(folder.file.get(), name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!entry.file.valid()) return seen(errno == ENOENT ? Saw::kGone : Saw::kFailed, errno);
  long long mount = folder.mount;
  if (judging && on_users_mount(entry.file.get(), folder.mount, mount)) {
    entry.facts = kUsersMountEntry;
    return seen_done();
  }
  entry.mount = mount;
  if (fstat(entry.file.get(), &looked_) != 0) return failed(errno);
  entry.facts = entry_facts(looked_);
  // A link of /proc's names an open file rather than a path.
  struct statfs fs {};
  if (entry.facts.kind == EntryKind::kLink && last && fstatfs(entry.file.get(), &fs) == 0 &&
      fs.f_type == PROC_SUPER_MAGIC) {
    entry.facts.kind = EntryKind::kOpenFile;
    open_file_facts(folder.file.get(), name, judging, entry.facts);
  }
  return seen_done();
}

Seen PosixFiles::read_link(const WalkFolder&, const WalkEntry& link, const WalkPath&, std::size_t,
                           WalkPath& text, bool& from_root) {
  const ssize_t n = readlinkat(link.file.get(), "", text.text, sizeof text.text);
  if (n < 0) return failed(errno);
  if (static_cast<std::size_t>(n) >= sizeof text.text) return failed(ENAMETOOLONG);
  text.text[n] = '\0';
  from_root = text.text[0] == '/';
  return seen_done();
}

Seen PosixFiles::go_into(WalkEntry& entry, WalkFolder& into, bool judging) {
  into.facts = facts_of(entry.file.get(), looked_, judging);
  into.mount = entry.mount;
  into.file = std::move(entry.file);
  return seen_done();
}
