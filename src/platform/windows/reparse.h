// What a junction's or a symbolic link's text names, as NT takes it: the text put in
// the place of the name that reached the link, in a full path ("\\?\C:\...",
// "\\?\UNC\server\share\...", "\\?\Volume{...}\...") that the walk then walks again
// from its root. Plain functions of their arguments: any thread may call them.
#pragma once

#include <cstddef>

// A link's text as its reparse point holds it.
struct LinkText {
  const wchar_t* text = nullptr;
  std::size_t length = 0;  // in UTF-16 units
  // A symbolic link's text that is relative to the folder the link is in (or, when it
  // starts with a separator, to the root of that folder's volume).
  bool relative = false;
};

// The text of the reparse point whose data FSCTL_GET_REPARSE_POINT gave as |size| bytes
// at |data|: a symbolic link's or a junction's substitute name. 0, or EINVAL for one
// that holds no path (a file of the cloud's) or data that does not hold together.
int link_text_of(const unsigned char* data, std::size_t size, LinkText& link);

// Where the walk of the full path |path| starts: the length of its root ("\\?\C:\",
// "\\?\UNC\server\share\", "\\?\Volume{...}\"), 0 when it has none.
std::size_t root_length(const wchar_t* path);

// What |link| makes of the path |path| up to the end of the link's name, which starts
// at |name_at|: a full path into |out| (|capacity| units, terminated), which what
// followed the link's name then follows. A relative text is taken from the link's
// folder, each ".." taking one name away (never the root: that is ENOENT), or from the
// root of its volume when it starts with a separator. Any other text is an NT name
// ("\??\C:\...", "\??\UNC\server\share\...", "\??\Volume{...}\..."), taken as it stands:
// none of Win32's changes (trailing dots and blanks stay, "nul" is a name). 0,
// ENAMETOOLONG, or EINVAL for a text that names no volume this walk can open.
int link_target(const wchar_t* path, std::size_t name_at, const LinkText& link, wchar_t* out,
                std::size_t capacity);
