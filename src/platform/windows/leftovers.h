// Clearing what killed runs left: the temporary files ".brevonta-XXXXXX" that a run
// makes beside the bulletin and removes itself, unless it is ended from outside (the
// task's time limit, TerminateProcess) before it can.
#pragma once

#include <windows.h>

#include <cstddef>

#include "platform/file_primitives.h"

// Whether the open file |h| is owned by this run's user: its token's user, or the owner
// its token gives the files it makes (an elevated administrator's: Administrators).
bool owned_by_this_run(HANDLE h);

// Removes, from the folder open as |folder| (any access: it is opened again by its
// handle to be listed), each name made as a run's temporary file (is_temporary_name)
// that |judge| says may be cleared, told what it is: its kind and links, whether this
// run's user owns it (|owned|: a test's answer where the system cannot show another
// user's file), and when it was last written or made, whichever is later. Each is opened
// by handle in that folder, never through a reparse point, told of by that handle and
// removed by it: a name swapped meanwhile is judged as what it has become. Nothing is
// reported.
void clear_leftovers(HANDLE folder, LeftoverJudge& judge,
                     bool (*owned)(HANDLE file) = owned_by_this_run);
