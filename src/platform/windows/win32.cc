// Names as the wide paths that the file APIs take, and Win32 errors as error values.
#include "platform/windows/win32.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <cwchar>

bool to_wide(const char* utf8, wchar_t* out, std::size_t capacity) {
  const int n =
      MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, out, static_cast<int>(capacity));
  return n > 0;
}

namespace {

// NTFS, ReFS, FAT and exFAT all take names of up to 255 UTF-16 units.
constexpr std::size_t kMaxComponent = 255;

bool has_overlong_component(const wchar_t* path) {
  std::size_t run = 0;
  for (const wchar_t* c = path; *c != L'\0'; ++c) {
    run = *c == L'\\' || *c == L'/' ? 0 : run + 1;
    if (run > kMaxComponent) return true;
  }
  return false;
}

}  // namespace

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
    error = error_from(GetLastError());
    return false;
  }
  if (n >= WidePath::kCapacity - kRoom) {
    error = ENAMETOOLONG;
    return false;
  }
  // Windows takes such a name for one that is not there: a bulletin so named would be
  // made as a temporary file that then cannot be renamed.
  if (has_overlong_component(full)) {
    error = error_from(ERROR_FILENAME_EXCED_RANGE);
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

int error_from(DWORD code) {
  // No code at all, or one beyond the range an int carries: a failure all the same.
  if (code == NO_ERROR || code >= static_cast<DWORD>(INT_MAX - kWin32ErrorBase)) return EIO;
  return kWin32ErrorBase + static_cast<int>(code);
}

DWORD win32_code_of(int error) {
  return error > kWin32ErrorBase ? static_cast<DWORD>(error - kWin32ErrorBase) : 0;
}
