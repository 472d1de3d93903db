// The texts of junctions and symbolic links, put in the place of the names that reached
// them (windows/file_state.h).
#include <windows.h>
#include <winternl.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <cwchar>

#include "platform/windows/file_state.h"
#include "platform/windows/win32.h"

namespace {

// A reparse point's data, as FSCTL_GET_REPARSE_POINT gives it (the user-mode headers
// lack the struct).
struct ReparseData {
  ULONG tag;
  USHORT data_length;
  USHORT reserved;
  USHORT substitute_offset;
  USHORT substitute_length;
  USHORT print_offset;
  USHORT print_length;
  // A symbolic link has flags here (1: relative to its folder); a junction its names.
  ULONG flags_or_names;
};
constexpr ULONG kRelativeLink = 1;  // SYMLINK_FLAG_RELATIVE

}  // namespace

int follow_link(WindowsWalk& w, HANDLE link, std::size_t name_at, std::size_t tail_at) {
  DWORD got = 0;
  if (!DeviceIoControl(link, FSCTL_GET_REPARSE_POINT, nullptr, 0, w.reparse, sizeof w.reparse, &got,
                       nullptr))
    return error_from(GetLastError());
  const auto* data = reinterpret_cast<const ReparseData*>(w.reparse);
  const bool symbolic = data->tag == IO_REPARSE_TAG_SYMLINK;
  if (!symbolic && data->tag != IO_REPARSE_TAG_MOUNT_POINT) return EINVAL;  // no path in it
  const auto* names = reinterpret_cast<const unsigned char*>(&data->flags_or_names) +
                      (symbolic ? sizeof(ULONG) : 0);
  if (got <
      static_cast<DWORD>(names - w.reparse) + data->substitute_offset + data->substitute_length)
    return EINVAL;
  const auto* text = reinterpret_cast<const wchar_t*>(names + data->substitute_offset);
  std::size_t length = data->substitute_length / sizeof(wchar_t);
  // "\??\C:\..." in the system's own form is "\\?\C:\..." in Win32's.
  wchar_t* out = w.scratch.text;
  std::size_t at = 0;
  const bool relative = symbolic && (data->flags_or_names & kRelativeLink) != 0;
  if (relative) {
    // The folder the link is in, by what precedes it in the path; its ".." are then
    // taken as Windows takes them, by the letters of the path.
    if (name_at >= 4 && starts_with(w.pending.text, L"\\\\?\\UNC\\")) {
      out[at++] = L'\\';
      std::wmemcpy(out + at, w.pending.text + 7, name_at - 7);
      at += name_at - 7;
    } else {
      const std::size_t skip = starts_with(w.pending.text, L"\\\\?\\") ? 4 : 0;
      std::wmemcpy(out, w.pending.text + skip, name_at - skip);
      at = name_at - skip;
    }
  } else if (length >= 4 && std::wcsncmp(text, L"\\??\\", 4) == 0) {
    text += 4;
    length -= 4;
    if (length >= 4 && std::wcsncmp(text, L"UNC\\", 4) == 0) {
      out[at++] = L'\\';
      text += 3;
      length -= 3;
    } else if (length < 2 || text[1] != L':') {
      // A volume by its GUID ("Volume{...}\"): a full path as it stands.
      const std::size_t tail = std::wcslen(w.pending.text + tail_at);
      if (4 + length + tail + 1 >= WidePath::kCapacity) return ENAMETOOLONG;
      std::wmemmove(w.pending.text + 4 + length, w.pending.text + tail_at, tail + 1);
      std::wmemcpy(w.pending.text, L"\\\\?\\", 4);
      std::wmemcpy(w.pending.text + 4, text, length);
      return 0;
    }
  }
  const std::size_t tail = std::wcslen(w.pending.text + tail_at);
  if (at + length + tail + 1 >= WidePath::kCapacity) return ENAMETOOLONG;
  std::wmemcpy(out + at, text, length);
  at += length;
  std::wmemcpy(out + at, w.pending.text + tail_at, tail + 1);
  int error = 0;
  if (!to_full_path_wide(out, w.pending, error)) return error;
  return 0;
}
