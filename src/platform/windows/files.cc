// The Windows primitives of a run's files (windows/files.h), the run's files over them
// under the portable rules (platform/file_rules.h), and the reading of open files.
#define _CRT_RAND_S  // rand_s, which draws from the system's random source
#include "platform/windows/files.h"

#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <stdlib.h>
#include <windows.h>
#include <winternl.h>
// After windows.h, which they need.
#include <aclapi.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <cwchar>
#include <utility>

#include "platform/file_rules.h"
#include "platform/files.h"
#include "platform/signals.h"
#include "platform/windows/win32.h"

namespace {

// The board keeps its log open and writing, and a caller's viewer may hold the bulletin:
// nothing here keeps another program from its own file.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// How long a replace is tried again while another program holds the bulletin without
// letting it be deleted, and how often.
constexpr ULONGLONG kReplaceWaitMs = 5000;
constexpr DWORD kReplaceRetryMs = 100;

// As many reparse points as Windows itself follows in one name.
constexpr int kMaxLinks = 63;
// The longest name of one file or folder, in UTF-16 units.
constexpr std::size_t kMaxName = 255;

HANDLE handle_of(FileHandle file) {
  return reinterpret_cast<HANDLE>(file);
}

WriteResult result(WriteOutcome outcome, int error = 0) {
  return WriteResult{outcome, error};
}

// The native calls that open a name relative to an open folder, from ntdll (always
// loaded), looked up at run time: the program links no import library of ntdll's, and
// its imports stay those of the system DLLs it always had.
using NtCreateFileCall = NTSTATUS(NTAPI*)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES,
                                          PIO_STATUS_BLOCK, PLARGE_INTEGER, ULONG, ULONG, ULONG,
                                          ULONG, PVOID, ULONG);
using StatusToErrorCall = ULONG(NTAPI*)(NTSTATUS);

struct Native {
  NtCreateFileCall create = nullptr;
  StatusToErrorCall to_error = nullptr;
  Native() {
    if (const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll")) {
      create = reinterpret_cast<NtCreateFileCall>(
          reinterpret_cast<void*>(GetProcAddress(ntdll, "NtCreateFile")));
      to_error = reinterpret_cast<StatusToErrorCall>(
          reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlNtStatusToDosError")));
    }
  }
};

const Native& native() {
  static const Native calls;
  return calls;
}

// Opens |name| (|length| units, no separator) in the folder open as |folder|; the Win32
// error in |code| on failure. Never through a reparse point, unless |follow|.
HANDLE open_in(HANDLE folder, const wchar_t* name, std::size_t length, ACCESS_MASK access,
               DWORD share, ULONG disposition, ULONG options, DWORD& code, bool follow = false) {
  if (native().create == nullptr) {
    code = ERROR_CALL_NOT_IMPLEMENTED;
    return INVALID_HANDLE_VALUE;
  }
  UNICODE_STRING text;
  text.Buffer = const_cast<wchar_t*>(name);
  text.Length = static_cast<USHORT>(length * sizeof(wchar_t));
  text.MaximumLength = text.Length;
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE, folder, nullptr);
  IO_STATUS_BLOCK io{};
  HANDLE h = nullptr;
  const NTSTATUS status = native().create(
      &h, access | SYNCHRONIZE, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL, share,
      disposition, options | FILE_SYNCHRONOUS_IO_NONALERT | (follow ? 0 : FILE_OPEN_REPARSE_POINT),
      nullptr, 0);
  if (status >= 0) return h;
  code = native().to_error != nullptr ? native().to_error(status) : ERROR_GEN_FAILURE;
  return INVALID_HANDLE_VALUE;
}

// The volume and the 128-bit file index; the 64-bit index where the file system has no
// 128-bit one (before Windows 8, FAT).
bool id_of(HANDLE h, FileId& id) {
  FILE_ID_INFO info;
  if (GetFileInformationByHandleEx(h, FileIdInfo, &info, sizeof info)) {
    static_assert(sizeof info.FileId.Identifier == sizeof id.index);
    id.volume = info.VolumeSerialNumber;
    std::memcpy(id.index, info.FileId.Identifier, sizeof id.index);
    return true;
  }
  BY_HANDLE_FILE_INFORMATION by_handle;
  if (!GetFileInformationByHandle(h, &by_handle)) return false;
  id.volume = by_handle.dwVolumeSerialNumber;
  id.index[0] =
      (static_cast<std::uint64_t>(by_handle.nFileIndexHigh) << 32) | by_handle.nFileIndexLow;
  id.index[1] = 0;
  return true;
}

// What the open file is.
bool info_of(HANDLE h, FileInfo& info, int& error) {
  info = FileInfo{};
  if (h == nullptr || h == INVALID_HANDLE_VALUE) {
    error = EBADF;
    return false;
  }
  const DWORD type = GetFileType(h);
  if (type != FILE_TYPE_DISK) {
    if (type == FILE_TYPE_UNKNOWN && GetLastError() != NO_ERROR) {
      error = error_from(GetLastError());
      return false;
    }
    // A device, a pipe or the console: no file index, and nothing a log could be.
    return true;
  }
  FILE_STANDARD_INFO standard;
  if (!GetFileInformationByHandleEx(h, FileStandardInfo, &standard, sizeof standard) ||
      !id_of(h, info.id)) {
    error = error_from(GetLastError());
    return false;
  }
  info.regular = !standard.Directory;
  info.size = static_cast<std::uint64_t>(standard.EndOfFile.QuadPart);
  return true;
}

bool write_all(HANDLE h, const char* data, std::size_t size, int& error) {
  while (size > 0) {
    const DWORD want = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
    DWORD wrote = 0;
    if (!WriteFile(h, data, want, &wrote, nullptr)) {
      error = error_from(GetLastError());
      return false;
    }
    if (wrote == 0) {
      error = EIO;
      return false;
    }
    data += wrote;
    size -= wrote;
  }
  return true;
}

// Whether this run may write the open file, by its ACL; true when that cannot be told,
// and the replace then finds out for itself.
bool may_write(HANDLE file) {
  PSECURITY_DESCRIPTOR security = nullptr;
  if (GetSecurityInfo(
          file, SE_FILE_OBJECT,
          OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
          nullptr, nullptr, nullptr, nullptr, &security) != ERROR_SUCCESS) {
    return true;
  }
  bool allowed = true;
  HANDLE process = nullptr, token = nullptr;
  if (OpenProcessToken(GetCurrentProcess(), TOKEN_DUPLICATE | TOKEN_QUERY, &process) &&
      DuplicateToken(process, SecurityImpersonation, &token)) {
    GENERIC_MAPPING mapping{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE,
                            FILE_ALL_ACCESS};
    DWORD wanted = FILE_GENERIC_WRITE;
    MapGenericMask(&wanted, &mapping);
    PRIVILEGE_SET privileges;
    DWORD privileges_size = sizeof privileges;
    DWORD granted = 0;
    BOOL status = TRUE;
    if (AccessCheck(security, token, wanted, &mapping, &privileges, &privileges_size, &granted,
                    &status)) {
      allowed = status != FALSE;
    }
  }
  if (token != nullptr) CloseHandle(token);
  if (process != nullptr) CloseHandle(process);
  LocalFree(security);
  return allowed;
}

bool held_by_another(DWORD code) {
  return code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION ||
         code == ERROR_ACCESS_DENIED || code == ERROR_USER_MAPPED_FILE;
}

// A call that this system (or wine) does not have, rather than one that failed.
bool not_offered(DWORD code) {
  return code == ERROR_INVALID_PARAMETER || code == ERROR_NOT_SUPPORTED ||
         code == ERROR_INVALID_FUNCTION || code == ERROR_CALL_NOT_IMPLEMENTED;
}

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
constexpr std::size_t kReparseCapacity = 16 * 1024;  // MAXIMUM_REPARSE_DATA_BUFFER_SIZE
constexpr ULONG kRelativeLink = 1;                   // SYMLINK_FLAG_RELATIVE

}  // namespace

// One walk: the folder it stands in, held open, and what is left of the name (a full
// path); once it has ended, what it found there.
struct WindowsWalk {
  Handle folder;
  FolderFacts facts;
  WidePath pending;
  std::size_t rest = 0;  // where the next name starts in |pending|
  int links = 0;
  // The name is a device ("\\.\NUL"), opened by its name whole, not walked.
  bool device = false;
  // What it found: the name in |folder| ("" for the folder itself).
  wchar_t name[kMaxName + 1] = {};
  std::size_t name_length = 0;
  // Where the name starts in |pending|, whose letters before it name its folder; kNoPlace
  // where they do not (a dangling link's folder).
  std::size_t name_at = 0;
  EntryKind kind = EntryKind::kMissing;
  // A reparse point that is no link (a file of the cloud, a deduplicated one): opened
  // through its filter, not as itself.
  bool filtered = false;
  // The last link that stood for the last name, in case what it names is missing: then
  // the link itself is what is replaced, as a dangling link always was.
  struct LastLink {
    Handle folder;
    wchar_t name[kMaxName + 1] = {};
    std::size_t name_length = 0;
    FolderFacts facts;
    EntryFacts entry;
  } last_link;
  // Room for a link's text and what it makes of the path.
  WidePath scratch;
};

namespace {

constexpr std::size_t kNoPlace = ~std::size_t{0};

WalkEnd ended(WalkEnd::Kind kind, int error = 0) {
  WalkEnd end;
  end.kind = kind;
  end.error = error;
  return end;
}

bool starts_with(const wchar_t* text, const wchar_t* prefix) {
  return std::wcsncmp(text, prefix, std::wcslen(prefix)) == 0;
}

// Where the walk of a full path starts: the length of its root ("\\?\C:\",
// "\\?\UNC\server\share\", "\\?\Volume{...}\"), 0 when it has none.
std::size_t root_length(const wchar_t* path) {
  std::size_t at = 4;  // after "\\?\"
  int parts = starts_with(path, L"\\\\?\\UNC\\") ? 3 : 1;
  while (parts > 0) {
    while (path[at] != L'\0' && path[at] != L'\\') ++at;
    if (path[at] == L'\0') return 0;
    ++at;
    --parts;
  }
  return at;
}

// Opens the folder where the walk of |w.pending| begins: its root.
int open_root(WindowsWalk& w, Security& security, bool judging) {
  const std::size_t length = root_length(w.pending.text);
  if (length == 0 || length >= kMaxName + 64) return ENOENT;
  wchar_t root[kMaxName + 64];
  std::wmemcpy(root, w.pending.text, length);
  root[length] = L'\0';
  w.folder.reset(CreateFileW(root, FILE_READ_ATTRIBUTES | READ_CONTROL | SYNCHRONIZE, kShareAll,
                             nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!w.folder.valid()) return error_from(GetLastError());
  w.rest = length;
  w.facts = judging ? security.folder_facts(w.folder.get()) : FolderFacts{};
  return 0;
}

EntryKind kind_of(HANDLE h, bool& filtered) {
  filtered = false;
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag) &&
      (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    if (IsReparseTagNameSurrogate(tag.ReparseTag)) return EntryKind::kLink;
    filtered = true;
  }
  if ((tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return EntryKind::kFolder;
  switch (GetFileType(h)) {
    case FILE_TYPE_DISK:
      return EntryKind::kRegular;
    case FILE_TYPE_PIPE:
      return EntryKind::kFifo;
    case FILE_TYPE_CHAR:
      return EntryKind::kDevice;
    default:
      return EntryKind::kOther;
  }
}

// Puts the text of the link open as |link| in the place of the name that reached it, the
// path up to |name_at| and the rest from |tail_at| kept: a full path again, walked anew
// from its root. 0 or the errno.
int follow_link(WindowsWalk& w, HANDLE link, std::size_t name_at, std::size_t tail_at) {
  alignas(ReparseData) static unsigned char buffer[kReparseCapacity];
  DWORD got = 0;
  if (!DeviceIoControl(link, FSCTL_GET_REPARSE_POINT, nullptr, 0, buffer, sizeof buffer, &got,
                       nullptr))
    return error_from(GetLastError());
  const auto* data = reinterpret_cast<const ReparseData*>(buffer);
  const bool symbolic = data->tag == IO_REPARSE_TAG_SYMLINK;
  if (!symbolic && data->tag != IO_REPARSE_TAG_MOUNT_POINT) return EINVAL;  // no path in it
  const auto* names = reinterpret_cast<const unsigned char*>(&data->flags_or_names) +
                      (symbolic ? sizeof(ULONG) : 0);
  if (got < static_cast<DWORD>(names - buffer) + data->substitute_offset + data->substitute_length)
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

// The full name of the folder the walk found its name in, with a separator at its end,
// into |out| (|capacity| units): what the system says of the handle, or else the letters
// that led there. Its length, or 0.
std::size_t folder_path(const WindowsWalk& w, wchar_t* out, std::size_t capacity) {
  const DWORD n = GetFinalPathNameByHandleW(w.folder.get(), out, static_cast<DWORD>(capacity - 1),
                                            FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  std::size_t length = n;
  if (n == 0 || n >= capacity - 1) {
    // Under wine, for a long name.
    if (w.name_at == kNoPlace || w.name_at >= capacity) return 0;
    std::wmemcpy(out, w.pending.text, w.name_at);
    length = w.name_at;
  }
  if (length > 0 && out[length - 1] != L'\\') out[length++] = L'\\';
  out[length] = L'\0';
  return length;
}

}  // namespace

WindowsFiles::WindowsFiles(Security& security)
    : security_(security), ways_{new WindowsWalk, new WindowsWalk} {}

WindowsFiles::~WindowsFiles() {
  delete ways_[0];
  delete ways_[1];
}

bool WindowsFiles::privileged() {
  return security_.elevated();
}

int WindowsFiles::become(UserId) {
  // Windows gives another user's rights only for their password.
  return ENOSYS;
}

// Walks the name one name at a time, each opened by handle relative to the folder the
// walk stands in and never through a reparse point: the system resolves no junction or
// link for it, so that what was judged is what is used, and a link swapped meanwhile
// changes nothing. A link's text takes its place, and the path is walked from its root.
//
// It is one long loop on purpose: every step reads and changes the same few things (the
// folder held open, what is left of the path, the links followed so far), and each of
// its returns is one of the walk's own ends; cut into functions, that state would be
// handed around by reference and the ends split from the steps that reach them.
WalkEnd WindowsFiles::walk(Way way, const char* path, WalkJudge& judge) {
  WindowsWalk& w = *ways_[static_cast<int>(way)];
  const bool judging = judge.judging();
  if (path != nullptr) {
    w.links = 0;
    w.device = false;
    w.folder.reset();
    w.last_link.folder.reset();
    int error = 0;
    if (*path == '\0') return ended(WalkEnd::Kind::kFailed, ENOENT);
    if (!to_full_path(path, w.pending, error)) return ended(WalkEnd::Kind::kFailed, error);
    if (starts_with(w.pending.text, L"\\\\.\\")) {
      // A device (NUL, a pipe): the system's name for it, opened whole.
      w.device = true;
      w.kind = EntryKind::kDevice;
      WalkEnd end;
      end.kind = WalkEnd::Kind::kFound;
      end.entry.kind = EntryKind::kDevice;
      return end;
    }
    if (const int opened = open_root(w, security_, judging); opened != 0)
      return ended(WalkEnd::Kind::kFailed, opened);
  } else if (!w.folder.valid() || w.device) {
    return ended(WalkEnd::Kind::kFailed, EBADF);
  }
  for (;;) {
    std::size_t at = w.rest;
    while (w.pending.text[at] == L'\\') ++at;
    WalkEnd end;
    end.kind = WalkEnd::Kind::kFound;
    end.folder = w.facts;
    if (w.pending.text[at] == L'\0') {
      // The name ends in the folder the walk stands in.
      w.rest = at;
      w.name_length = 0;
      w.name_at = kNoPlace;
      w.name[0] = L'\0';
      w.kind = EntryKind::kFolder;
      end.entry.kind = EntryKind::kFolder;
      id_of(w.folder.get(), end.entry.id);
      return end;
    }
    const wchar_t* const start = w.pending.text + at;
    const wchar_t* stop = start;
    while (*stop != L'\0' && *stop != L'\\') ++stop;
    const std::size_t size = static_cast<std::size_t>(stop - start);
    if (size > kMaxName) return ended(WalkEnd::Kind::kFailed, ENAMETOOLONG);
    const bool last = *stop == L'\0';
    const std::size_t tail_at = static_cast<std::size_t>(stop - w.pending.text);
    w.rest = at;  // a hand-over takes this step again

    Step step = judge.enter(w.facts);
    if (step == Step::kHandOver) return ended(WalkEnd::Kind::kHandedOver);
    if (step == Step::kRefuse) return ended(WalkEnd::Kind::kRefused);
    DWORD code = 0;
    Handle entry_handle(open_in(w.folder.get(), start, size,
                                FILE_READ_ATTRIBUTES | (judging ? READ_CONTROL : 0), kShareAll,
                                FILE_OPEN, 0, code));
    EntryFacts& entry = end.entry;
    bool filtered = false;
    if (!entry_handle.valid()) {
      if (!last || code != ERROR_FILE_NOT_FOUND)
        return ended(WalkEnd::Kind::kFailed, error_from(code));
      entry.kind = EntryKind::kMissing;
    } else {
      entry.kind = kind_of(entry_handle.get(), filtered);
      FILE_STANDARD_INFO standard{};
      if (!GetFileInformationByHandleEx(entry_handle.get(), FileStandardInfo, &standard,
                                        sizeof standard) ||
          !id_of(entry_handle.get(), entry.id))
        return ended(WalkEnd::Kind::kFailed, error_from(GetLastError()));
      entry.links = standard.NumberOfLinks;
      // kSeveralUsers where more than one user may move or remove it: the rules refuse it.
      if (judging)
        entry.owner = security_.holder(entry_handle.get(), entry.kind == EntryKind::kLink);
    }
    step = judge.go_by(w.facts, entry);
    if (step == Step::kHandOver) return ended(WalkEnd::Kind::kHandedOver);
    if (step == Step::kRefuse) return ended(WalkEnd::Kind::kRefused);

    if (entry.kind == EntryKind::kMissing && last && w.last_link.folder.valid()) {
      // A dangling link: the link itself is the bulletin, replaced as a file.
      w.folder = std::move(w.last_link.folder);
      w.facts = w.last_link.facts;
      std::wmemcpy(w.name, w.last_link.name, w.last_link.name_length + 1);
      w.name_length = w.last_link.name_length;
      w.name_at = kNoPlace;
      w.kind = EntryKind::kRegular;
      w.filtered = false;
      end.folder = w.facts;
      end.entry = w.last_link.entry;
      end.entry.kind = EntryKind::kRegular;
      return end;
    }
    const bool here = entry.kind == EntryKind::kMissing ||
                      (last && entry.kind != EntryKind::kFolder && entry.kind != EntryKind::kLink);
    if (here) {
      std::wmemcpy(w.name, start, size);
      w.name[size] = L'\0';
      w.name_length = size;
      w.name_at = at;
      w.kind = entry.kind;
      w.filtered = filtered;
      w.rest = tail_at;
      return end;
    }
    if (entry.kind == EntryKind::kLink) {
      if (++w.links > kMaxLinks) return ended(WalkEnd::Kind::kFailed, ELOOP);
      if (last) {
        w.last_link.folder = std::move(w.folder);
        std::wmemcpy(w.last_link.name, start, size);
        w.last_link.name[size] = L'\0';
        w.last_link.name_length = size;
        w.last_link.facts = w.facts;
        w.last_link.entry = entry;
      }
      if (const int error = follow_link(w, entry_handle.get(), at, tail_at); error != 0)
        return ended(WalkEnd::Kind::kFailed, error);
      if (const int error = open_root(w, security_, judging); error != 0)
        return ended(WalkEnd::Kind::kFailed, error);
      continue;
    }
    if (entry.kind != EntryKind::kFolder) return ended(WalkEnd::Kind::kFailed, ENOTDIR);
    if (filtered) {
      // Through its filter, as the folder it shows.
      entry_handle.reset(open_in(w.folder.get(), start, size,
                                 FILE_READ_ATTRIBUTES | (judging ? READ_CONTROL : 0), kShareAll,
                                 FILE_OPEN, FILE_DIRECTORY_FILE, code, true));
      if (!entry_handle.valid()) return ended(WalkEnd::Kind::kFailed, error_from(code));
    }
    w.facts = judging ? security_.folder_facts(entry_handle.get()) : FolderFacts{};
    w.folder = std::move(entry_handle);
    w.rest = tail_at;
  }
}

FileHandle WindowsFiles::open_found_log(bool, FileInfo& info, int& error) {
  // A device or a pipe opens at once or not at all: nothing to wait for here.
  const WindowsWalk& w = *ways_[static_cast<int>(Way::kLog)];
  DWORD code = 0;
  Handle file;
  if (w.device) {
    // A pipe's server learns who its client is, but may not act as it.
    file.reset(CreateFileW(
        w.pending.text, GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
        FILE_FLAG_SEQUENTIAL_SCAN | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
    code = GetLastError();
  } else {
    file.reset(open_in(w.folder.get(), w.name, w.name_length, GENERIC_READ, kShareAll, FILE_OPEN,
                       FILE_SEQUENTIAL_ONLY, code, w.filtered));
  }
  if (!file.valid()) {
    error = error_from(code);
    return kNoFile;
  }
  if (!info_of(file.get(), info, error)) return kNoFile;
  return reinterpret_cast<FileHandle>(file.release());
}

int WindowsFiles::check_writable() {
  const WindowsWalk& t = bulletin();
  DWORD code = 0;
  const Handle existing(open_in(t.folder.get(), t.name, t.name_length,
                                FILE_READ_ATTRIBUTES | READ_CONTROL, kShareAll, FILE_OPEN, 0, code,
                                t.filtered));
  if (!existing.valid()) return error_from(code);
  FILE_BASIC_INFO basic{};
  if (!GetFileInformationByHandleEx(existing.get(), FileBasicInfo, &basic, sizeof basic))
    return error_from(GetLastError());
  // As opening it for writing would be refused: a replace needs no right to write it.
  if ((basic.FileAttributes & FILE_ATTRIBUTE_READONLY) != 0 || !may_write(existing.get()))
    return EACCES;
  return 0;
}

// Creates the temporary file ".brevonta-XXXXXX" beside the bulletin, in the folder the
// walk holds, and registers it for removal by the console-control handler.
int WindowsFiles::make_temporary() {
  static constexpr wchar_t kLetters[] = L"abcdefghijklmnopqrstuvwxyz0123456789";
  static constexpr wchar_t kStem[] = L".brevonta-";
  constexpr std::size_t kStemLength = sizeof kStem / sizeof kStem[0] - 1;
  constexpr std::size_t kRandomLength = 6;
  std::wmemcpy(temporary_name_, kStem, kStemLength);
  wchar_t* random = temporary_name_ + kStemLength;
  random[kRandomLength] = L'\0';
  DWORD code = ERROR_FILE_EXISTS;
  for (unsigned attempt = 0; attempt < 100; ++attempt) {
    for (std::size_t i = 0; i < kRandomLength; ++i) {
      unsigned value = 0;
      if (rand_s(&value) != 0) value = GetTickCount() + attempt * 7 + static_cast<unsigned>(i);
      random[i] = kLetters[value % (sizeof kLetters / sizeof kLetters[0] - 1)];
    }
    // Deletable while open, so that the console-control handler can remove it.
    CleanupLock lock;
    temporary_.reset(open_in(bulletin().folder.get(), temporary_name_, kStemLength + kRandomLength,
                             GENERIC_WRITE | DELETE | READ_CONTROL | WRITE_DAC,
                             FILE_SHARE_READ | FILE_SHARE_DELETE, FILE_CREATE,
                             FILE_NON_DIRECTORY_FILE, code));
    if (temporary_.valid()) {
      static WidePath path;
      const std::size_t at = folder_path(bulletin(), path.text, WidePath::kCapacity - 32);
      if (at > 0) {
        std::wmemcpy(path.text + at, temporary_name_, kStemLength + kRandomLength + 1);
        set_temporary_file_wide(path.text);
      }
      return 0;
    }
    if (code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS) break;
  }
  // Where none may be made, the rules write the bulletin in place: they know the C
  // library's words for that.
  if (code == ERROR_ACCESS_DENIED) return EACCES;
  if (code == ERROR_WRITE_PROTECT) return EROFS;
  return error_from(code);
}

int WindowsFiles::fill_temporary(const char* data, std::size_t size) {
  const WindowsWalk& t = bulletin();
  const HANDLE h = temporary_.get();
  if (t.kind != EntryKind::kMissing) {
    // What a replacement keeps of the old file: its ACL, its attributes and the time it
    // was made.
    DWORD code = 0;
    const Handle old(open_in(t.folder.get(), t.name, t.name_length,
                             FILE_READ_ATTRIBUTES | READ_CONTROL, kShareAll, FILE_OPEN, 0, code,
                             t.filtered));
    if (!old.valid()) return error_from(code);
    // Its DACL as it stands, inherited entries and protection and all: copied, not made
    // again from the folder's, which is what SetSecurityInfo would do (and wine's then
    // fails on a folder that was moved meanwhile).
    PSECURITY_DESCRIPTOR security = nullptr;
    if (GetSecurityInfo(old.get(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                        nullptr, nullptr, &security) == ERROR_SUCCESS) {
      const bool copied = SetKernelObjectSecurity(h, DACL_SECURITY_INFORMATION, security) != FALSE;
      const DWORD code = GetLastError();
      LocalFree(security);
      if (!copied) return error_from(code);
    }
    FILE_BASIC_INFO basic{};
    if (!GetFileInformationByHandleEx(old.get(), FileBasicInfo, &basic, sizeof basic))
      return error_from(GetLastError());
    constexpr DWORD kKept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                            FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    FILE_BASIC_INFO given{};
    given.CreationTime = basic.CreationTime;  // the other times: left as they are
    given.FileAttributes = basic.FileAttributes & kKept;
    if (given.FileAttributes == 0) given.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    if (!SetFileInformationByHandle(h, FileBasicInfo, &given, sizeof given))
      return error_from(GetLastError());
  }
  int error = 0;
  if (!write_all(h, data, size, error)) return error;
  if (!FlushFileBuffers(h)) return error_from(GetLastError());
  return 0;
}

namespace {

// Renames the open file |file| to |name| in the folder open as |folder|: by handle with
// POSIX semantics where the system has them (a reader that lets the old file be deleted
// keeps it, and the name changes at once); by handle without them; and, where neither
// is offered (wine), by the folder's full name. 0 or the Win32 error.
DWORD rename_in(HANDLE file, const WindowsWalk& w, bool replace) {
  const HANDLE folder = w.folder.get();
  const wchar_t* const name = w.name;
  const std::size_t length = w.name_length;
  static int way = 0;  // the first of the three that this system takes
  // The name follows the struct's head, as far as it needs.
  alignas(FILE_RENAME_INFO) static unsigned char
      buffer[sizeof(FILE_RENAME_INFO) + WidePath::kCapacity * sizeof(wchar_t)];
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer);
  wchar_t* const out = reinterpret_cast<wchar_t*>(buffer + offsetof(FILE_RENAME_INFO, FileName));
  constexpr DWORD kRenameInfoEx = 22;  // FileRenameInfoEx, Windows 10 and later
  for (; way < 3; ++way) {
    std::memset(buffer, 0, offsetof(FILE_RENAME_INFO, FileName));
    info->RootDirectory = folder;
    std::size_t at = 0;
    if (way == 2) {
      info->RootDirectory = nullptr;
      at = folder_path(w, out, WidePath::kCapacity - kMaxName - 2);
      if (at == 0) return ERROR_PATH_NOT_FOUND;
    }
    std::wmemcpy(out + at, name, length);
    at += length;
    out[at] = L'\0';
    info->FileNameLength = static_cast<DWORD>(at * sizeof(wchar_t));
    FILE_INFO_BY_HANDLE_CLASS kind = FileRenameInfo;
    if (way == 0) {
      // The same place as ReplaceIfExists, as flags.
      const DWORD flags =
          (replace ? FILE_RENAME_FLAG_REPLACE_IF_EXISTS : 0) | FILE_RENAME_FLAG_POSIX_SEMANTICS;
      std::memcpy(buffer, &flags, sizeof flags);
      kind = static_cast<FILE_INFO_BY_HANDLE_CLASS>(kRenameInfoEx);
    } else {
      info->ReplaceIfExists = replace;
    }
    const DWORD size =
        static_cast<DWORD>(offsetof(FILE_RENAME_INFO, FileName) + (at + 1) * sizeof(wchar_t));
    if (SetFileInformationByHandle(file, kind, buffer, size)) return 0;
    const DWORD code = GetLastError();
    if (!not_offered(code) || way == 2) return code;
  }
  return ERROR_CALL_NOT_IMPLEMENTED;
}

}  // namespace

int WindowsFiles::commit() {
  const WindowsWalk& t = bulletin();
  // A new name stays new: should it have come meanwhile, it is not replaced unseen.
  const bool exists = t.kind != EntryKind::kMissing;
  const ULONGLONG start = GetTickCount64();
  for (;;) {
    DWORD code = 0;
    // Another program that holds the old bulletin without letting it be deleted keeps
    // it from being replaced: tried again for a while. (Asked first, as wine would
    // rename over it all the same.)
    bool held = false;
    if (exists) {
      const Handle probe(open_in(t.folder.get(), t.name, t.name_length, DELETE, kShareAll,
                                 FILE_OPEN, 0, code, t.filtered));
      held = !probe.valid() && code == ERROR_SHARING_VIOLATION;
    }
    if (!held) {
      code = rename_in(temporary_.get(), t, exists);
      if (code == 0) {
        clear_temporary_file();
        temporary_.reset();
        return 0;
      }
    }
    if (!held_by_another(code) || GetTickCount64() - start >= kReplaceWaitMs)
      return error_from(code);
    Sleep(kReplaceRetryMs);
  }
}

void WindowsFiles::discard() {
  // Removed by its handle, whatever its name has become.
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = TRUE;
  SetFileInformationByHandle(temporary_.get(), FileDispositionInfo, &disposition,
                             sizeof disposition);
  temporary_.reset();
  clear_temporary_file();
}

// Opens the bulletin itself and writes over what it held.
WriteResult WindowsFiles::write_in_place(const char* data, std::size_t size, const FileId& log,
                                         bool create, bool) {
  const WindowsWalk& t = bulletin();
  DWORD code = 0;
  Handle file;
  // Opened without truncation first: a bulletin that is the log must find it as it was.
  if (t.device) {
    file.reset(CreateFileW(t.pending.text, GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
                           nullptr));
    code = GetLastError();
  } else {
    file.reset(open_in(t.folder.get(), t.name, t.name_length, FILE_GENERIC_WRITE, kShareAll,
                       create ? FILE_CREATE : FILE_OPEN, FILE_NON_DIRECTORY_FILE, code,
                       t.filtered));
  }
  if (!file.valid()) return result(WriteOutcome::kCannotOpen, error_from(code));
  FileInfo info;
  int error = 0;
  LARGE_INTEGER start{};
  if (!info_of(file.get(), info, error)) return result(WriteOutcome::kCannotCheck, error);
  if (info.regular && info.id == log) return result(WriteOutcome::kIsTheLog);
  if (info.regular &&
      (!SetFilePointerEx(file.get(), start, nullptr, FILE_BEGIN) || !SetEndOfFile(file.get())))
    return result(WriteOutcome::kCannotOpen, error_from(GetLastError()));
  if (!write_all(file.get(), data, size, error)) return result(WriteOutcome::kFailed, error);
  if (!CloseHandle(file.release()))
    return result(WriteOutcome::kFailed, error_from(GetLastError()));
  return result(WriteOutcome::kWritten);
}

FileRules& run_file_rules() {
  static WindowsFiles files(system_security());
  static FileRules rules(files);
  // Junctions that a non-administrator made are then not followed by the system at all,
  // should anything of the process reach one by its name.
  static const bool guarded = system_security().elevated() && enable_redirection_guard();
  (void)guarded;
  return rules;
}

void close_file(FileHandle file) {
  CloseHandle(handle_of(file));
}

long long read_some(FileHandle file, void* buffer, std::size_t size, int& error) {
  const HANDLE h = handle_of(file);
  const DWORD want = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
  DWORD got = 0;
  if (ReadFile(h, buffer, want, &got, nullptr)) return got;
  const DWORD code = GetLastError();
  // The writer of a pipe has closed it: that is its end.
  if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) return 0;
  FILE_STANDARD_INFO standard;
  const bool directory =
      GetFileInformationByHandleEx(h, FileStandardInfo, &standard, sizeof standard) &&
      standard.Directory;
  error = directory ? EISDIR : error_from(code);
  return -1;
}

bool seek_to(FileHandle file, std::uint64_t offset) {
  const HANDLE h = handle_of(file);
  // A pipe or a device would take the call and stay where it is.
  if (GetFileType(h) != FILE_TYPE_DISK) return false;
  LARGE_INTEGER to;
  to.QuadPart = static_cast<LONGLONG>(offset);
  return SetFilePointerEx(h, to, nullptr, FILE_BEGIN) != 0;
}

bool file_info(FileHandle file, FileInfo& info, int& error) {
  return info_of(handle_of(file), info, error);
}

bool standard_output_info(FileInfo& info, int& error) {
  const HANDLE h = GetStdHandle(STD_OUTPUT_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) {
    info = FileInfo{};  // no standard output at all: nothing a log could be
    return true;
  }
  return info_of(h, info, error);
}

void use_binary_standard_streams() {
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}
