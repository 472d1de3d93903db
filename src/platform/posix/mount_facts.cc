#include "platform/posix/mount_facts.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <stdio.h>
#include <string.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <initializer_list>

#include "platform/posix/proc_text.h"

namespace {

long long mount_in(int fdinfo) {
  struct statfs fs {};
  // Only the kernel's own fdinfo says which mount it is.
  if (fdinfo < 0 || fstatfs(fdinfo, &fs) != 0 || fs.f_type != PROC_SUPER_MAGIC) {
    ProcLines drop(fdinfo);
    return -1;
  }
  ProcLines lines(fdinfo);
  while (const char* line = lines.next()) {
    unsigned long long id = 0;
    if (field_number(line, "mnt_id:", id)) return static_cast<long long>(id);
  }
  return -1;
}

// A type whose files' owners the daemon reports as it likes: "fuse", "fuseblk", and
// the subtypes "fuse.sshfs" and the like.
bool mounters_type(const char* type, std::size_t length) {
  return (length == 4 && memcmp(type, "fuse", 4) == 0) ||
         (length == 7 && memcmp(type, "fuseblk", 7) == 0) ||
         (length > 5 && memcmp(type, "fuse.", 5) == 0) ||
         (length > 8 && memcmp(type, "fuseblk.", 8) == 0);
}

}  // namespace

long long mount_of_descriptor(int fd) {
  char path[64];
  snprintf(path, sizeof path, "/proc/self/fdinfo/%d", fd);
  return mount_in(open(path, O_RDONLY | O_CLOEXEC));
}

namespace {

enum class Mount { kSystems, kUsers, kNotInTable };

Mount mount_kind(long long id) {
  // "36 35 98:0 /mnt1 /mnt/parent rw,noatime master:1 - ext3 /dev/root rw": the
  // mount's number first, its type after the " - " that ends the optional fields.
  ProcLines lines(open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
  while (const char* line = lines.next()) {
    unsigned long long number = 0;
    if (!field_number(line, "", number) || number != static_cast<unsigned long long>(id)) continue;
    const char* dash = strstr(line, " - ");
    if (dash == nullptr) return Mount::kUsers;
    const char* type = dash + 3;
    return mounters_type(type, strcspn(type, " ")) ? Mount::kUsers : Mount::kSystems;
  }
  return lines.failed() ? Mount::kUsers : Mount::kNotInTable;
}

// The kernel names its own objects, which no path reaches, "pipe:[4031]", "socket:[77]",
// "anon_inode:[eventfd]"; any file a path reaches, in whatever namespace, by a path.
bool kernels_own(int fd_folder, const char* name) {
  char text[64];
  const ssize_t n = readlinkat(fd_folder, name, text, sizeof text - 1);
  if (n <= 0) return false;
  text[n] = '\0';
  for (const char* kind : {"pipe:[", "socket:[", "anon_inode:"}) {
    if (strncmp(text, kind, strlen(kind)) == 0) return true;
  }
  return false;
}

}  // namespace

bool mount_in_users_hands(long long id) {
  return id < 0 || mount_kind(id) != Mount::kSystems;
}

bool open_file_in_users_hands(int fd_folder, const char* name) {
  char path[300];
  if (snprintf(path, sizeof path, "../fdinfo/%s", name) >= static_cast<int>(sizeof path))
    return true;
  const long long id = mount_in(openat(fd_folder, path, O_RDONLY | O_CLOEXEC));
  if (id < 0) return true;
  switch (mount_kind(id)) {
    case Mount::kSystems:
      return false;
    case Mount::kUsers:
      return true;
    case Mount::kNotInTable:
      return !kernels_own(fd_folder, name);
  }
  return true;
}
