// Whose process a link of /proc/PID/fd is: the link's own owner says little (a process
// that is not dumpable shows root's), so its status is read, beside the fd folder.
//
// Called from the run's one thread.
#pragma once

// Whether the process whose fd folder is |fd_folder|, held open, is root's in every
// one of its user ids; false also where that cannot be told.
bool process_is_roots(int fd_folder);
