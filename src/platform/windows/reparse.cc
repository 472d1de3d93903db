// The texts of junctions and symbolic links, put in the place of the names that reached
// them (windows/reparse.h).
#include "platform/windows/reparse.h"

#include <windows.h>
#include <winioctl.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <cwchar>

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

bool is_letter(wchar_t c) {
  return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z');
}

// The length of the NT prefix of a volume at |text| ("\??\C:", "\??\UNC\server\share",
// "\??\Volume{...}") that a walk can start from, with where its Win32 form begins; 0
// for any other.
std::size_t nt_volume_prefix(const wchar_t* text, std::size_t length) {
  if (length < 6 || std::wcsncmp(text, L"\\??\\", 4) != 0) return 0;
  if (is_letter(text[4]) && text[5] == L':' && (length == 6 || text[6] == L'\\')) return 4;
  if (length > 8 && std::wcsncmp(text + 4, L"UNC\\", 4) == 0) return 4;
  if (length > 11 && std::wcsncmp(text + 4, L"Volume{", 7) == 0) return 4;
  return 0;
}

}  // namespace

int link_text_of(const unsigned char* data, std::size_t size, LinkText& link) {
  if (size < sizeof(ReparseData)) return EINVAL;
  ReparseData head;
  std::memcpy(&head, data, sizeof head);
  const bool symbolic = head.tag == IO_REPARSE_TAG_SYMLINK;
  if (!symbolic && head.tag != IO_REPARSE_TAG_MOUNT_POINT) return EINVAL;  // no path in it
  const std::size_t names = offsetof(ReparseData, flags_or_names) + (symbolic ? sizeof(ULONG) : 0);
  if (size < names + head.substitute_offset + head.substitute_length ||
      head.substitute_length % sizeof(wchar_t) != 0 ||
      head.substitute_offset % sizeof(wchar_t) != 0)
    return EINVAL;
  link.text = reinterpret_cast<const wchar_t*>(data + names + head.substitute_offset);
  link.length = head.substitute_length / sizeof(wchar_t);
  link.relative = symbolic && (head.flags_or_names & kRelativeLink) != 0;
  return link.length == 0 ? EINVAL : 0;
}

std::size_t root_length(const wchar_t* path) {
  if (std::wcsncmp(path, L"\\\\?\\", 4) != 0) return 0;
  std::size_t at = 4;  // after "\\?\"
  int parts = _wcsnicmp(path, L"\\\\?\\UNC\\", 8) == 0 ? 3 : 1;
  while (parts > 0) {
    while (path[at] != L'\0' && path[at] != L'\\') ++at;
    if (path[at] == L'\0') return 0;
    ++at;
    --parts;
  }
  return at;
}

int link_target(const wchar_t* path, std::size_t name_at, const LinkText& link, wchar_t* out,
                std::size_t capacity) {
  std::size_t at = 0;
  const wchar_t* text = link.text;
  std::size_t length = link.length;
  std::size_t floor = 0;  // what ".." never takes away
  if (link.relative) {
    // From the link's folder as the path led there, or from its volume's root, as the
    // I/O manager takes it: each ".." takes the name before it away.
    floor = root_length(path);
    if (floor == 0 || floor > name_at) return ENOENT;
    at = text[0] == L'\\' ? floor : name_at;
    if (at >= capacity) return ENAMETOOLONG;
    std::wmemcpy(out, path, at);
  } else {
    const std::size_t skip = nt_volume_prefix(text, length);
    if (skip == 0) return EINVAL;
    std::wmemcpy(out, L"\\\\?\\", 4);
    at = 4;
    text += skip;
    length -= skip;
  }
  for (std::size_t i = 0; i < length;) {
    std::size_t end = i;
    while (end < length && text[end] != L'\\') ++end;
    const std::size_t size = end - i;
    const wchar_t* const name = text + i;
    i = end + 1;
    if (size == 0) continue;
    if (link.relative && size == 1 && name[0] == L'.') continue;
    if (link.relative && size == 2 && name[0] == L'.' && name[1] == L'.') {
      if (at <= floor) return ENOENT;
      --at;  // the separator after the name before
      while (at > floor && out[at - 1] != L'\\') --at;
      continue;
    }
    if (at + size + 1 >= capacity) return ENAMETOOLONG;
    std::wmemcpy(out + at, name, size);
    at += size;
    out[at++] = L'\\';
  }
  // Without the separator after its last name (what followed the link's name starts
  // with its own), unless that is the volume's root.
  out[at] = L'\0';
  if (at > root_length(out) && out[at - 1] == L'\\') out[--at] = L'\0';
  return 0;
}
