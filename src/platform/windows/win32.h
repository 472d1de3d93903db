// What the Windows side of the platform layer shares among its files: names turned
// into the wide paths that the file APIs take at any length, Win32 errors as the error
// values of the platform interface, and what the console-control handler must clean up.
#pragma once

#include <windows.h>

#include <cstddef>

// A path as long as Windows allows: 32767 UTF-16 units and the terminator.
struct WidePath {
  static constexpr std::size_t kCapacity = 32768;
  wchar_t text[kCapacity];
};

// |utf8| in UTF-16 into |out| with its terminator; false when it is no UTF-8 or does not
// fit.
bool to_wide(const char* utf8, wchar_t* out, std::size_t capacity);

// |name| (UTF-8, as typed) as the full path "\\?\C:\..." or "\\?\UNC\server\share\...",
// which reaches names of any length: the "\\?\" form is taken by every Windows version,
// while a long-path manifest works only where a system-wide policy allows it. False,
// with |error| set, when the name cannot be made into a path, or when one of its names
// is longer than any file system takes (ERROR_FILENAME_EXCED_RANGE): a bulletin so
// named cannot be opened.
//
// Only a bare device name is a device: "NUL", "COM1", "CONOUT$" (a colon after it
// allowed), or a name of the device namespace with no path below it ("\\.\NUL"), or a
// pipe's or a mailslot's ("\\.\pipe\board"). Then |device| is set and |path| is the
// device's name ("\\.\NUL"), to be opened whole. Any other name in the device namespace,
// in any letter case, is walked as any other ("\\.\C:\BBS\usage.ans" as
// "\\?\C:\BBS\usage.ans", and so "\\.\unc\...", "\\.\HarddiskVolume3\..."). A name that Win32 would
// send to a device though it names a file ("nul.ans", "sub\com1": a device's name as its last name,
// with an extension or in a folder) is refused with ERROR_BAD_PATHNAME, so that nothing is written
// to the device unasked; those of CON remain the console's device.
bool to_full_path(const char* name, WidePath& path, bool& device, int& error);
// The same for a wide |name| (which must not lie in |path|), with no device: a full
// path, or the device namespace's name as Win32 makes it.
bool to_full_path_wide(const wchar_t* name, WidePath& path, int& error);

// Error values on Windows (platform/errors.h): an errno value of the C library where
// the program itself names the error (EISDIR, ENAMETOOLONG, EIO ...), or a Win32 error
// code carried whole above them, so that the message gives Windows' own words for it.
inline constexpr int kWin32ErrorBase = 0x10000000;

// The error value for the Win32 error |code|.
int error_from(DWORD code);
// The Win32 error code an error value carries, or 0 for an errno value.
DWORD win32_code_of(int error);

// While set, the console-control handler deletes the file |path| before the run ends.
// The path is copied; false when it does not fit.
bool set_temporary_file_wide(const wchar_t* path);

// Held while a temporary file is made and registered: the console-control handler, which
// runs on a thread of its own, waits for it, so that it never misses a file just made.
class CleanupLock {
 public:
  CleanupLock();
  ~CleanupLock();
  CleanupLock(const CleanupLock&) = delete;
  CleanupLock& operator=(const CleanupLock&) = delete;
};

// While set, the console-control handler calls |restore| (with every other thread of the
// run stopped) to give the console back its cursor, mode and colours.
void set_console_restore(void (*restore)());
