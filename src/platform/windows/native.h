// Opening a name relative to an open folder through ntdll's NtCreateFile, and what an
// open handle is: the calls every part of the Windows files shares. Any thread may call
// them; each acts on the handles it is given alone.
#pragma once

#include <windows.h>

#include <cstddef>

#include "platform/files.h"

// The board keeps its log open and writing, and a caller's viewer may hold the bulletin:
// nothing here keeps another program from its own file.
inline constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The longest name of one file or folder, in UTF-16 units.
inline constexpr std::size_t kMaxName = 255;

// Opens |name| (|length| units, no separator) in the folder open as |folder|; the Win32
// error in |code| on failure. Never through a reparse point, unless |follow|.
HANDLE open_in(HANDLE folder, const wchar_t* name, std::size_t length, ACCESS_MASK access,
               DWORD share, ULONG disposition, ULONG options, DWORD& code, bool follow = false);

// The volume and the 128-bit file index; the 64-bit index where the file system has no
// 128-bit one (before Windows 8, FAT).
bool id_of(HANDLE h, FileId& id);

// What the open file is.
bool info_of(HANDLE h, FileInfo& info, int& error);

// Writes all |size| bytes at |data| to |h|; false with the error value in |error|.
bool write_all(HANDLE h, const char* data, std::size_t size, int& error);

// Sets what the information class |kind| (FILE_INFORMATION_CLASS) says of the open file
// |h| from |info| (|size| bytes), through NtSetInformationFile: the classes that take a
// folder's handle where SetFileInformationByHandle takes none. 0 or the Win32 error.
DWORD set_information(HANDLE h, void* info, ULONG size, ULONG kind);

// Another program holds the file in a way that keeps this one from it for now.
bool held_by_another(DWORD code);

// A call that this system (or wine) does not have, rather than one that failed.
bool not_offered(DWORD code);

// Whether the open file |h| is on another machine's volume: FILE_REMOTE_DEVICE, as
// NtQueryVolumeInformationFile tells it (FileFsDeviceInformation).
bool on_remote_volume(HANDLE h);

// The system's own name of the open |h| ("\\??\\C:\\..." under wine, "\\Device\\..." on
// Windows) into |out| (|capacity| units, terminated), by NtQueryObject. Its length, or 0.
std::size_t nt_name_of(HANDLE h, wchar_t* out, std::size_t capacity);
