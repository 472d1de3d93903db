// What the parts of the Windows files (windows/files.h) share: the run's replacement of
// the bulletin, and the opening again of what a walk found. One thread uses them, as
// FilePrimitives says.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <cwchar>

#include "platform/walk.h"
#include "platform/windows/files.h"
#include "platform/windows/handle.h"
#include "platform/windows/native.h"
#include "platform/windows/win32.h"

// The bulletin's replacement: the temporary file, and what its rename needs.
struct WindowsReplace {
  Handle temporary;
  wchar_t name[24] = {};
  std::size_t name_length = 0;
  // Its full name, for the console-control handler.
  WidePath path;
  // Room for a name as take_name makes it a full path.
  WidePath scratch;
  // Room for a reparse point's data as the system gives it
  // (MAXIMUM_REPARSE_DATA_BUFFER_SIZE), while a walk reads a link.
  alignas(std::uint64_t) unsigned char reparse[16 * 1024];
  // The first way of renaming it that this system takes (rename_in).
  int way = 0;
  // How long a pipe or device bulletin may take no bytes, when written in place.
  unsigned stall_ms = kBulletinStallMs;
  // A FILE_RENAME_INFO, whose name follows its head as far as it needs.
  alignas(FILE_RENAME_INFO) unsigned char rename[sizeof(FILE_RENAME_INFO) +
                                                 WidePath::kCapacity * sizeof(wchar_t)];
};

inline bool starts_with(const wchar_t* text, const wchar_t* prefix) {
  return std::wcsncmp(text, prefix, std::wcslen(prefix)) == 0;
}

// Opens again, with |access|, the file that the walk found as |found| (its entry_file):
// by that handle (ReOpenFile), so that it is the very file that was judged, whatever has
// become of its name. A device opened whole is handed on as a second handle to it. The
// handle, or INVALID_HANDLE_VALUE with the Win32 error in |code|.
HANDLE open_found(const WalkEnd& found, ACCESS_MASK access, DWORD flags, DWORD& code);

// The full name of the folder open as |folder|, with a separator at its end, into |out|
// (|capacity| units), as the system says it. Its length, or 0.
std::size_t folder_path(HANDLE folder, wchar_t* out, std::size_t capacity);

// A time of the system's (100 ns since 1601) in ns since 1970.
std::int64_t since_1970(LONGLONG file_time);
