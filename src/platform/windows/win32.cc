// Names as the wide paths that the file APIs take, and Win32 errors as errno values.
#include "platform/windows/win32.h"

#include <cerrno>
#include <cstring>
#include <cwchar>

bool to_wide(const char* utf8, wchar_t* out, std::size_t capacity) {
  const int n =
      MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, out, static_cast<int>(capacity));
  return n > 0;
}

bool to_full_path(const char* name, WidePath& path, int& error) {
  WidePath wide;
  if (!to_wide(name, wide.text, WidePath::kCapacity)) {
    error = GetLastError() == ERROR_INSUFFICIENT_BUFFER ? ENAMETOOLONG : EILSEQ;
    return false;
  }
  return to_full_path_wide(wide.text, path, error);
}

bool to_full_path_wide(const wchar_t* name, WidePath& path, int& error) {
  // The full path is made behind room for the prefix, then moved to its place.
  constexpr std::size_t kRoom = 8;
  wchar_t* full = path.text + kRoom;
  const DWORD n = GetFullPathNameW(name, WidePath::kCapacity - kRoom, full, nullptr);
  if (n == 0) {
    error = errno_from(GetLastError());
    return false;
  }
  if (n >= WidePath::kCapacity - kRoom) {
    error = ENAMETOOLONG;
    return false;
  }
  const std::size_t length = n + 1;  // with the terminator
  auto place = [&](const wchar_t* prefix, const wchar_t* from, std::size_t count) {
    const std::size_t p = std::wcslen(prefix);
    std::memmove(path.text + p, from, count * sizeof(wchar_t));
    std::memcpy(path.text, prefix, p * sizeof(wchar_t));
  };
  if (std::wcsncmp(full, L"\\\\?\\", 4) == 0 || std::wcsncmp(full, L"\\\\.\\", 4) == 0) {
    place(L"", full, length);  // already a device or a long path
  } else if (std::wcsncmp(full, L"\\\\", 2) == 0) {
    place(L"\\\\?\\UNC", full + 1, length - 1);  // \\server\share\... -> \\?\UNC\server\...
  } else {
    place(L"\\\\?\\", full, length);  // C:\...
  }
  return true;
}

int errno_from(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_NO_MORE_FILES:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_NETWORK_ACCESS_DENIED:
    case ERROR_CANNOT_MAKE:
    case ERROR_CURRENT_DIRECTORY:
    case ERROR_DRIVE_LOCKED:
    case ERROR_SEEK_ON_DEVICE:
    case ERROR_NOT_LOCKED:
    case ERROR_LOCK_FAILED:
    case ERROR_FAIL_I24:
    // A file held open by another program: msvcrt says EACCES too, and its text for EBUSY
    // ("Resource device") would read worse.
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_USER_MAPPED_FILE:
    case ERROR_UNABLE_TO_REMOVE_REPLACED:
    case ERROR_UNABLE_TO_MOVE_REPLACEMENT:
    case ERROR_UNABLE_TO_MOVE_REPLACEMENT_2:
    case ERROR_CANT_ACCESS_FILE:
      return EACCES;
    case ERROR_WRITE_PROTECT:
      return EROFS;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_FILE_TOO_LARGE:
      return EFBIG;
    case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_BUFFER_OVERFLOW:
      return ENAMETOOLONG;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_NOT_ENOUGH_QUOTA:
      return ENOMEM;
    case ERROR_INVALID_HANDLE:
      return EBADF;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
      return EPIPE;
    case ERROR_NO_UNICODE_TRANSLATION:
      return EILSEQ;
    case ERROR_INVALID_FUNCTION:
    case ERROR_INVALID_PARAMETER:
    case ERROR_NEGATIVE_SEEK:
      return EINVAL;
    default:
      return EIO;
  }
}
