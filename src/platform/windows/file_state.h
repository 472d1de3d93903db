// What one run's WindowsFiles (windows/files.h) holds between its calls: a walk for each
// of its two names, and the bulletin's replacement. Its parts share them: the walk's
// steps (walk.cc), the links' texts (reparse.cc), the replacement (replace.cc) and the
// reads (files.cc). One thread uses them, as FilePrimitives says.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <cwchar>

#include "platform/file_primitives.h"
#include "platform/windows/files.h"
#include "platform/windows/native.h"
#include "platform/windows/win32.h"

// As many reparse points as Windows itself follows in one name.
inline constexpr int kMaxLinks = 63;
// A reparse point's data at its largest (MAXIMUM_REPARSE_DATA_BUFFER_SIZE).
inline constexpr std::size_t kReparseCapacity = 16 * 1024;

inline constexpr std::size_t kNoPlace = ~std::size_t{0};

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
  // The volume it stands on is another machine's (a share).
  bool remote = false;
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
  // Room for a link's text and what it makes of the path.
  WidePath scratch;
  // Room for a reparse point's data as the system gives it.
  alignas(std::uint64_t) unsigned char reparse[kReparseCapacity];
};

// The bulletin's replacement: the temporary file, and what its rename needs.
struct WindowsReplace {
  Handle temporary;
  wchar_t name[24] = {};
  // Its full name, for the console-control handler.
  WidePath path;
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

// Puts the text of the link open as |link| in the place of the name that reached it, the
// path up to |name_at| and the rest from |tail_at| kept: a full path again, walked anew
// from its root. 0 or the errno.
int follow_link(WindowsWalk& w, HANDLE link, std::size_t name_at, std::size_t tail_at);

// The full name of the folder the walk found its name in, with a separator at its end,
// into |out| (|capacity| units): what the system says of the handle, or else the letters
// that led there. Its length, or 0.
std::size_t folder_path(const WindowsWalk& w, wchar_t* out, std::size_t capacity);
