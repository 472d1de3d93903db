// The steps of the walk on Windows (windows/files.h): where a path starts, one name
// looked up by handle in a held folder, a link's text, and a folder entered. They say
// what they see; the portable walk (platform/walk.h) decides.
#include <windows.h>
#include <winioctl.h>

#include <cerrno>
#include <cstddef>
#include <cwchar>
#include <utility>

#include "platform/windows/file_state.h"
#include "platform/windows/files.h"
#include "platform/windows/native.h"
#include "platform/windows/reparse.h"
#include "platform/windows/win32.h"

namespace {

// ERROR_REPARSE_POINT_ENCOUNTERED, which MinGW's headers lack.
constexpr DWORD kReparsePointEncountered = 4395;

// As many reparse points as Windows itself follows in one name.
constexpr int kMaxLinks = 63;

Seen failed(DWORD code) {
  return seen(Saw::kFailed, error_from(code));
}

// What the open |h| is as a name; |filtered| where it is a reparse point that is no
// link (a file of the cloud's, a deduplicated one), which shows itself through its
// filter.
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

// A device (NUL, a pipe, the console), opened whole by its name: for reading and
// writing where it lets itself be, else for the one it takes. A pipe's server learns
// who its client is, but may not act as it.
HANDLE open_device(const wchar_t* name, DWORD& code) {
  constexpr DWORD kAsks = FILE_ATTRIBUTE_NORMAL | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION;
  for (const DWORD access :
       {DWORD{GENERIC_READ | GENERIC_WRITE}, DWORD{GENERIC_WRITE}, DWORD{GENERIC_READ}}) {
    const HANDLE h = CreateFileW(name, access, kShareAll, nullptr, OPEN_EXISTING, kAsks, nullptr);
    if (h != INVALID_HANDLE_VALUE) return h;
    code = GetLastError();
    if (code != ERROR_ACCESS_DENIED) break;
  }
  return INVALID_HANDLE_VALUE;
}

}  // namespace

WindowsFiles::WindowsFiles(Security& security)
    : security_(security), replace_(new WindowsReplace) {}

WindowsFiles::~WindowsFiles() {
  delete replace_;
}

FolderFacts WindowsFiles::folder_facts(HANDLE folder, bool remote) {
  FolderFacts facts = security_.folder_facts(folder);
  if (remote && facts.owner == kSystemUser) facts.owner = kSeveralUsers;
  return facts;
}

UserId WindowsFiles::holder(HANDLE entry, bool link, bool remote) {
  const UserId user = security_.holder(entry, link);
  return remote && user == kSystemUser ? kSeveralUsers : user;
}

int WindowsFiles::link_limit() const {
  return kMaxLinks;
}

Seen WindowsFiles::take_name(const char* name, WalkPath& path) {
  WidePath& full = replace_->scratch;
  bool device = false;
  int error = 0;
  if (!to_full_path(name, full, device, error)) return seen(Saw::kFailed, error);
  const std::size_t length = std::wcslen(full.text);
  if (length >= kPathCapacity) return seen(Saw::kFailed, ENAMETOOLONG);
  std::wmemcpy(path.text, full.text, length + 1);
  return seen_done();
}

// A full path starts at its root ("\\?\C:\", "\\?\UNC\server\share\",
// "\\?\Volume{...}\"); any other that take_name gives is a device's name.
Seen WindowsFiles::open_start(const WalkPath& path, std::size_t& rest, WalkFolder& start,
                              WalkEntry& whole, bool judging) {
  DWORD code = 0;
  if (!starts_with(path.text, L"\\\\?\\")) {
    whole.file.reset(open_device(path.text, code));
    if (!whole.file.valid()) return failed(code);
    whole.facts.kind = EntryKind::kDevice;
    return seen(Saw::kWhole, 0);
  }
  const std::size_t length = root_length(path.text);
  if (length == 0 || length >= kMaxName + 64) return seen(Saw::kFailed, ENOENT);
  wchar_t root[kMaxName + 64];
  std::wmemcpy(root, path.text, length);
  root[length] = L'\0';
  start.file.reset(CreateFileW(root, FILE_READ_ATTRIBUTES | READ_CONTROL | SYNCHRONIZE, kShareAll,
                               nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!start.file.valid()) return failed(GetLastError());
  rest = length;
  const bool remote =
      _wcsnicmp(path.text, L"\\\\?\\UNC\\", 8) == 0 || security_.remote(start.file.get());
  start.facts = judging ? folder_facts(start.file.get(), remote) : FolderFacts{};
  start.itself.kind = EntryKind::kFolder;
  id_of(start.file.get(), start.itself.id);
  return seen_done();
}

Seen WindowsFiles::look_up(const WalkFolder& folder, const PathChar* name, bool, WalkEntry& entry,
                           bool judging) {
  const std::size_t size = std::wcslen(name);
  if (size > kMaxName) return seen(Saw::kFailed, ENAMETOOLONG);
  const ACCESS_MASK access = FILE_READ_ATTRIBUTES | (judging ? READ_CONTROL : 0);
  DWORD code = 0;
  entry.file.reset(open_in(folder.file.get(), name, size, access, kShareAll, FILE_OPEN, 0, code));
  if (!entry.file.valid())
    return seen(code == ERROR_FILE_NOT_FOUND ? Saw::kGone : Saw::kFailed, error_from(code));
  EntryFacts& facts = entry.facts;
  bool filtered = false;
  facts.kind = kind_of(entry.file.get(), filtered);
  // Windows resolves a share's junctions on the server and follows no link from a
  // share to this machine's names by default: none is taken here either.
  const bool remote = security_.remote(folder.file.get());
  if (remote && (facts.kind == EntryKind::kLink || filtered))
    return failed(kReparsePointEncountered);
  if (filtered) {
    // Held as what it shows through its filter, which is what is read and written. That
    // is an open by the name again, following what is there now: should the name have
    // become a junction meanwhile, its target would be judged in its place. A filter
    // shows the file itself, by its own index; anything else is not what was looked at.
    FileId looked;
    if (judging && !id_of(entry.file.get(), looked)) return failed(GetLastError());
    entry.file.reset(
        open_in(folder.file.get(), name, size, access, kShareAll, FILE_OPEN, 0, code, true));
    if (!entry.file.valid()) return failed(code);
    FileId opened;
    if (judging && (!id_of(entry.file.get(), opened) || !(opened == looked)))
      return failed(kReparsePointEncountered);
  }
  FILE_STANDARD_INFO standard{};
  if (!GetFileInformationByHandleEx(entry.file.get(), FileStandardInfo, &standard,
                                    sizeof standard) ||
      !id_of(entry.file.get(), facts.id))
    return failed(GetLastError());
  facts.links = standard.NumberOfLinks;
  // kSeveralUsers where more than one user may move or remove it: the rules refuse it.
  if (judging) facts.owner = holder(entry.file.get(), facts.kind == EntryKind::kLink, remote);
  return seen_done();
}

// The walk never reaches a link on a share (look_up refuses it), so a text is always
// read from this machine's own volume, and always gives a full path.
Seen WindowsFiles::read_link(const WalkFolder&, const WalkEntry& link, const WalkPath& path,
                             std::size_t name_at, WalkPath& text, bool& from_root) {
  unsigned char* const data = replace_->reparse;
  DWORD got = 0;
  if (!DeviceIoControl(link.file.get(), FSCTL_GET_REPARSE_POINT, nullptr, 0, data,
                       sizeof replace_->reparse, &got, nullptr))
    return failed(GetLastError());
  LinkText target;
  int error = link_text_of(data, got, target);
  if (error == 0) error = link_target(path.text, name_at, target, text.text, kPathCapacity);
  if (error != 0) return seen(Saw::kFailed, error);
  from_root = true;
  return seen_done();
}

Seen WindowsFiles::go_into(WalkEntry& entry, WalkFolder& into, bool judging) {
  into.file = std::move(entry.file);
  into.facts =
      judging ? folder_facts(into.file.get(), security_.remote(into.file.get())) : FolderFacts{};
  return seen_done();
}

HANDLE open_found(const WalkEnd& found, ACCESS_MASK access, DWORD flags, DWORD& code) {
  HANDLE h = INVALID_HANDLE_VALUE;
  if (!found.folder_file.valid()) {
    // A device opened whole: it is not opened again by its name.
    if (!DuplicateHandle(GetCurrentProcess(), found.entry_file.get(), GetCurrentProcess(), &h, 0,
                         FALSE, DUPLICATE_SAME_ACCESS))
      h = INVALID_HANDLE_VALUE;
  } else if (!found.entry_file.valid()) {
    // The path ended in the folder itself.
    h = ReOpenFile(found.folder_file.get(), access, kShareAll,
                   flags | FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS);
  } else {
    // The same file opened anew with this access (a handle that NtCreateFile gave is a
    // CreateFileW handle as any other).
    h = ReOpenFile(found.entry_file.get(), access, kShareAll, flags | FILE_FLAG_OPEN_REPARSE_POINT);
  }
  if (h == INVALID_HANDLE_VALUE) code = GetLastError();
  return h;
}

std::size_t folder_path(HANDLE folder, wchar_t* out, std::size_t capacity) {
  const DWORD n = GetFinalPathNameByHandleW(folder, out, static_cast<DWORD>(capacity - 1),
                                            FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  std::size_t length = n;
  if (n == 0 || n >= capacity - 1) {
    // Wine tells no long name so; its object names are "\\??\\C:\\...", which in
    // Win32's form are "\\\\?\\C:\\...". (Windows' are "\\Device\\...": no such name.)
    length = nt_name_of(folder, out, capacity - 1);
    if (length < 4 || std::wcsncmp(out, L"\\??\\", 4) != 0) return 0;
    out[1] = L'\\';
  }
  if (length > 0 && out[length - 1] != L'\\') out[length++] = L'\\';
  out[length] = L'\0';
  return length;
}
