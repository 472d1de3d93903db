// Clearing the temporary files that killed runs left beside the bulletin
// (FilePrimitives::clear_leftovers): the held folder listed by its descriptor, each
// name held, looked at where it is on the folder's own mount, judged, and removed
// relative to that folder.
#include <dirent.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include "platform/posix/mount_facts.h"
#include "platform/posix/posix_files.h"

namespace {

LeftoverFacts leftover_facts(const struct stat& st) {
  LeftoverFacts facts;
  facts.kind = S_ISREG(st.st_mode) ? EntryKind::kRegular : EntryKind::kOther;
  facts.links = static_cast<std::uint64_t>(st.st_nlink);
  facts.runners = st.st_uid == geteuid();
  facts.written = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return facts;
}

// Removes |name| in |folder| where it is still the file |st| told of and no run holds it
// locked (one going on beside this run, whose clock may lag). The system removes a name
// only by its name: one swapped meanwhile is removed as what it has become, which only
// whoever may change the folder could do, and they may remove it themselves (in a sticky
// folder of the system's, only the file's owner, the run's user, may swap it).
void remove_if_unheld(int folder, const char* name, const struct stat& st) {
  Descriptor file(openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat now {};
  if (!file.valid() || fstat(file.get(), &now) != 0 || now.st_dev != st.st_dev ||
      now.st_ino != st.st_ino || flock(file.get(), LOCK_EX | LOCK_NB) != 0)
    return;
  unlinkat(folder, name, 0);
}

}  // namespace

void PosixFiles::clear_leftovers(const WalkEnd& found, LeftoverJudge& judge) {
  if (!found.folder_file.valid()) return;
  // Listed through a descriptor of its own, opened from the held one.
  const int listed = openat(found.folder_file.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listed < 0) return;
  DIR* const names = fdopendir(listed);
  if (names == nullptr) {
    close(listed);
    return;
  }
  // A name that another file system is mounted on (a user's FUSE in a sticky folder,
  // whose daemon may never answer) is no leftover, and is asked nothing: each name is
  // held first without a look into it, and looked at only on the folder's own mount.
  // Where the mounts cannot be told, nothing is looked at. The folder's mount is asked
  // only once a name looks like a leftover: most nights none does.
  std::optional<long long> mount;
  while (const struct dirent* entry = readdir(names)) {
    if (!is_temporary_name(entry->d_name, strlen(entry->d_name))) continue;
    if (!mount) mount = mount_of_descriptor(listed);
    if (*mount < 0) break;
    const Descriptor name(openat(listed, entry->d_name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!name.valid() || mount_of_descriptor(name.get()) != *mount || fstat(name.get(), &st) != 0)
      continue;
    if (judge.clear(leftover_facts(st))) remove_if_unheld(listed, entry->d_name, st);
  }
  closedir(names);
}
