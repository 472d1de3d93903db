// The walk of a run's names (windows/files.h): each name opened by handle in the folder
// before it, judged at every step.
#include <windows.h>
#include <winternl.h>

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

WalkEnd ended(WalkEnd::Kind kind, int error = 0) {
  WalkEnd end;
  end.kind = kind;
  end.error = error;
  return end;
}

// What the rules are told of the folder open as |folder|. On a remote volume the
// system's SIDs are the server's: a name they hold is in no one user's hands here.
FolderFacts folder_facts(const WindowsWalk& w, Security& security, HANDLE folder) {
  FolderFacts facts = security.folder_facts(folder);
  if (w.remote && facts.owner == kSystemUser) facts.owner = kSeveralUsers;
  return facts;
}

UserId holder(const WindowsWalk& w, Security& security, HANDLE entry, bool link) {
  const UserId user = security.holder(entry, link);
  return w.remote && user == kSystemUser ? kSeveralUsers : user;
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
  // A share's links are the server's to resolve, and its Administrators the server's.
  w.remote = starts_with(w.pending.text, L"\\\\?\\UNC\\") || security.remote(w.folder.get());
  w.facts = judging ? folder_facts(w, security, w.folder.get()) : FolderFacts{};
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

}  // namespace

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

WindowsFiles::WindowsFiles(Security& security)
    : security_(security), ways_{new WindowsWalk, new WindowsWalk}, replace_(new WindowsReplace) {}

WindowsFiles::~WindowsFiles() {
  delete ways_[0];
  delete ways_[1];
  delete replace_;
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
    if (!to_full_path(path, w.pending, w.device, error))
      return ended(WalkEnd::Kind::kFailed, error);
    if (w.device) {
      // A device (NUL, a pipe): the system's name for it, opened whole.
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
        entry.owner = holder(w, security_, entry_handle.get(), entry.kind == EntryKind::kLink);
      // Windows resolves a share's junctions on the server and follows no link from a
      // share to this machine's names by default: none is taken here either.
      if (w.remote && (entry.kind == EntryKind::kLink || filtered))
        return ended(WalkEnd::Kind::kFailed, error_from(kReparsePointEncountered));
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
    w.facts = judging ? folder_facts(w, security_, entry_handle.get()) : FolderFacts{};
    w.folder = std::move(entry_handle);
    w.rest = tail_at;
  }
}
