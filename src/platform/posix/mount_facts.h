// Which mount an open file is on, and whether its owners are its mounter's to decide
// (FUSE and fuseblk: the daemon answers for every file's owner and mode, and may never
// answer at all). Told without asking the file system itself: the mount's number comes
// from the kernel's fdinfo, and its type from this process's mount table, so that no
// call here waits on a daemon.
//
// Called from the run's one thread.
#pragma once

// The mount of this process's descriptor |fd|; -1 where it cannot be told.
long long mount_of_descriptor(int fd);
// Whether the mount |id| may be a user's: a FUSE file system, or one that is not in
// this process's mount table (another namespace's), or -1.
bool mount_in_users_hands(long long id);
// The same for the open file that the link |name| in /proc/PID/fd stands for, with
// |fd_folder| that folder, held open. A pipe, socket or other object of the kernel's
// own, which is on no mount of the table, is not; nor is anything that is not such a
// link (its fdinfo cannot be read).
bool open_file_in_users_hands(int fd_folder, const char* name);
