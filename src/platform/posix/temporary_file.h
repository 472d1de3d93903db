// The temporary bulletin that a signal which ends the run removes first, named as the
// POSIX calls name it: a name in an open folder (platform/signals.h forgets it again).
#pragma once

// Registers the file |name| in the folder open as |folder| (an openat descriptor).
// Returns false, and registers nothing, when the name is longer than the fixed storage
// for it.
bool set_temporary_file_in(int folder, const char* name);
