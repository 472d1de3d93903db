#include "platform/posix/proc_owner.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/vfs.h>

#include "platform/posix/proc_text.h"

bool process_is_roots(int fd_folder) {
  // The folder must be a process's fd folder of /proc: its status beside it.
  struct statfs fs {};
  if (fstatfs(fd_folder, &fs) != 0 || fs.f_type != PROC_SUPER_MAGIC) return false;
  ProcLines lines(openat(fd_folder, "../status", O_RDONLY | O_CLOEXEC));
  if (!lines.valid()) return false;
  while (const char* line = lines.next()) {
    // "Uid:\treal\teffective\tsaved\tfile system"
    const char* rest = line;
    unsigned long long id = 0;
    if (!field_number(rest, "Uid:", id, &rest)) continue;
    for (int i = 0; i < 3; ++i) {
      if (id != 0 || !field_number(rest, "", id, &rest)) return false;
    }
    return id == 0;
  }
  return false;
}
