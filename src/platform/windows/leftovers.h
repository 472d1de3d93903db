// Clearing what killed runs left: the temporary files ".brevonta-XXXXXX" that a run
// makes beside the bulletin and removes itself, unless it is ended from outside (the
// task's time limit, TerminateProcess) before it can.
#pragma once

#include <windows.h>

#include <cstddef>

// Removes, from the folder open as |folder| (any access: it is opened again by its
// handle to be listed), each file named as a
// run's temporary file that this run's user owns (its token's owner, as the file was
// made) and that was made and last written before |start|, when this run started
// (run_start()). Each is opened by handle in that
// folder, never through a reparse point, checked by that handle and removed by it: a
// name swapped meanwhile is checked as what it has become. Anything else is left, and
// so is any file that cannot be told to be such: nothing is reported.
void clear_leftovers(HANDLE folder, const FILETIME& start);

// The same, with |owned| telling whose each open file is: a test's answer where the
// system cannot show another user's file.
void clear_leftovers(HANDLE folder, const FILETIME& start, bool (*owned)(HANDLE file));

// Whether the open file |h| is owned by this run's user: its token's user, or the owner
// its token gives the files it makes (an elevated administrator's: Administrators).
bool owned_by_this_run(HANDLE h);

// When this run's process started; false where that cannot be told.
bool run_start(FILETIME& start);

// Whether |name| (|length| UTF-16 units) is named as a run's temporary file.
bool is_leftover_name(const wchar_t* name, std::size_t length);
