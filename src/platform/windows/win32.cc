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

bool is_letter(wchar_t c) {
  return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z');
}

bool is_separator(wchar_t c) {
  return c == L'\\' || c == L'/';
}

// Whether |name| is in the device namespace as typed ("\\.\", or with slashes).
bool in_device_namespace(const wchar_t* name) {
  return is_separator(name[0]) && is_separator(name[1]) && name[2] == L'.' && is_separator(name[3]);
}

// Whether the |length| units at |name| are one of the names that Win32 gives its
// devices in every folder: CON, PRN, AUX, NUL, COM0 to COM9 and LPT0 to LPT9 (also with
// a superscript digit), CONIN$ and CONOUT$, in any letter case.
bool is_device_name(const wchar_t* name, std::size_t length) {
  auto is = [&](const wchar_t* device) {
    return std::wcslen(device) == length && _wcsnicmp(name, device, length) == 0;
  };
  if (is(L"CON") || is(L"PRN") || is(L"AUX") || is(L"NUL") || is(L"CONIN$") || is(L"CONOUT$"))
    return true;
  if (length != 4 || !(_wcsnicmp(name, L"COM", 3) == 0 || _wcsnicmp(name, L"LPT", 3) == 0))
    return false;
  const wchar_t digit = name[3];
  return (digit >= L'0' && digit <= L'9') || digit == L'\u00b9' || digit == L'\u00b2' ||
         digit == L'\u00b3';
}

enum class DeviceName : unsigned char {
  kNone,
  kBare,            // the device's name alone: "NUL", "com1:"
  kInAName,         // as the last name of a longer one: "nul.ans", "sub\com1"
  kConsoleInAName,  // CON so: "con.txt"
};

// What Win32 would make of |typed| as a device: by its last name, up to the first dot
// or colon, blanks at its end left out, as Windows 8 to 10 take it. Names in the device
// namespace and "\\?\" names are none: they are taken as they stand.
DeviceName device_name_of(const wchar_t* typed) {
  if (is_separator(typed[0]) && is_separator(typed[1]) && (typed[2] == L'.' || typed[2] == L'?'))
    return DeviceName::kNone;
  const wchar_t* last = typed;
  for (const wchar_t* c = typed; *c != L'\0'; ++c) {
    if (is_separator(*c)) last = c + 1;
  }
  if (last == typed && typed[0] != L'\0' && typed[1] == L':') last += 2;  // "C:nul"
  std::size_t base = 0;
  while (last[base] != L'\0' && last[base] != L'.' && last[base] != L':') ++base;
  std::size_t length = base;
  while (length > 0 && last[length - 1] == L' ') --length;
  if (!is_device_name(last, length)) return DeviceName::kNone;
  const bool bare = last == typed && length == base &&
                    (last[base] == L'\0' || (last[base] == L':' && last[base + 1] == L'\0'));
  if (bare) return DeviceName::kBare;
  return length == 3 && _wcsnicmp(last, L"CON", 3) == 0 ? DeviceName::kConsoleInAName
                                                        : DeviceName::kInAName;
}

// The device |name| (its name alone, perhaps with a colon) as "\\.\NAME".
bool device_path(const wchar_t* name, WidePath& path, bool& device, int& error) {
  std::size_t length = std::wcslen(name);
  if (length > 0 && name[length - 1] == L':') --length;
  if (length + 5 > WidePath::kCapacity) {
    error = ENAMETOOLONG;
    return false;
  }
  // The console's own names are opened as they stand, as CreateFileW documents them.
  const bool console = (length == 6 && _wcsnicmp(name, L"CONIN$", 6) == 0) ||
                       (length == 7 && _wcsnicmp(name, L"CONOUT$", 7) == 0);
  const std::size_t prefix = console ? 0 : 4;
  std::wmemcpy(path.text, L"\\\\.\\", prefix);
  std::wmemcpy(path.text + prefix, name, length);
  path.text[prefix + length] = L'\0';
  device = true;
  return true;
}

}  // namespace

bool to_full_path(const char* name, WidePath& path, bool& device, int& error) {
  WidePath wide;
  device = false;
  if (!to_wide(name, wide.text, WidePath::kCapacity)) {
    error = GetLastError() == ERROR_INSUFFICIENT_BUFFER ? ENAMETOOLONG : EILSEQ;
    return false;
  }
  const wchar_t* const typed = wide.text;
  switch (device_name_of(typed)) {
    case DeviceName::kBare:
      return device_path(typed, path, device, error);
    case DeviceName::kInAName:
      error = error_from(ERROR_BAD_PATHNAME);
      return false;
    case DeviceName::kConsoleInAName:
      return device_path(L"CON", path, device, error);
    case DeviceName::kNone:
      break;
  }
  if (!to_full_path_wide(typed, path, error)) return false;
  if (std::wcsncmp(path.text, L"\\\\.\\", 4) != 0) return true;
  // The device namespace: a volume's name there, or any name with a path below it
  // ("\\.\UNC\server\share\...", "\\.\HarddiskVolume3\BBS\..."), is walked as a full
  // path; a name alone there, or a pipe's or a mailslot's, is a device the name asked for
  // by that name. The object manager takes these names in any letter case.
  const wchar_t* const rest = path.text + 4;
  const bool pipe = _wcsnicmp(rest, L"pipe\\", 5) == 0 || _wcsnicmp(rest, L"mailslot\\", 9) == 0;
  const bool volume =
      (is_letter(rest[0]) && rest[1] == L':' && (rest[2] == L'\\' || rest[2] == L'\0')) ||
      _wcsnicmp(rest, L"Volume{", 7) == 0 || (!pipe && std::wcschr(rest, L'\\') != nullptr);
  if (volume) {
    path.text[2] = L'?';
    return true;
  }
  if (!in_device_namespace(typed)) {
    // Made a device by a rule of Win32's that this program does not know: not written.
    error = error_from(ERROR_BAD_PATHNAME);
    return false;
  }
  device = true;
  return true;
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
