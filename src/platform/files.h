// The files of a run: the log, opened and read as bytes, and the bulletin, written so
// that the board never shows a broken one. Errors are the error values of
// platform/errors.h.
//
// A run makes its FileRules (platform/file_rules.h) over the system's primitives
// (platform/file_primitives.h) and uses them from one thread, before the scan's threads
// start and after they have ended: start, open_log, write_bulletin. The rules are
// written once for every system:
//
// - Both names are walked one name at a time from an open folder, never letting the
//   system follow a link by itself, so that what is checked is what is used.
// - A run as root decides, before either file is opened, whose run it is: the way stays
//   root's while every folder and link on it is root's and no one else may write it; the
//   first name in a user's hands names the run's user, and the run becomes that user
//   for good, groups and all and with no capability left, before it opens anything in
//   their hands. A folder in no one user's hands, the names of two users, or a name with
//   several links in a folder that others may write, are refused. A log in a user's
//   hands must be a regular file; a bulletin that is a FIFO, pipe or device is given up
//   after 30 seconds without progress.
// - A bulletin that is a regular file, or a new name, is written whole to a temporary
//   file beside it (.brevonta-XXXXXX), given the old file's mode, owner and group (the
//   group alone where only the owner may not be given; no setuid, setgid or sticky bit
//   where either may not), synced, and renamed over the name: a reader sees the old
//   bulletin or the new one, a failed run leaves the old one, and a crash leaves one or
//   the other. A symbolic link stays a link: the file it points to is replaced. Written
//   in place instead: devices and FIFOs (opened without waiting, so that a FIFO no one
//   reads cannot be opened), a file with more than one hard link (every name keeps
//   showing the same file), a file in a folder where no temporary file may be made
//   (EACCES, EROFS, EPERM), and an open file named through /proc (/dev/stdout). A
//   bulletin its runner may not write is refused, as an open for writing would be.
// - Nothing is written when the bulletin is the log itself, or when that cannot be told.
// - Before a bulletin is replaced, the temporary files that killed runs left beside it
//   are removed: each a plain file with one name, of the user the run is then, last
//   written before this run started. Anyone else's is left as it is.
//
// On Windows names are UTF-8, and reach files of any length. There the walk is by
// handle too (no reparse point followed by the system), the bulletin's temporary file
// is renamed by handle with the old file's ACL and attributes copied (tried again for
// five seconds while another program holds the old one), and an elevated run, which
// cannot become the board's account, refuses every name in another account's hands,
// and a link, or a name where others may add names, that several accounts may change
// (windows/files.h).
#pragma once

#include <cstddef>
#include <cstdint>

// An open file as the system names it: a descriptor, or a handle on Windows.
using FileHandle = std::intptr_t;
inline constexpr FileHandle kNoFile = -1;

// Which file an open file is, whatever name reached it: the device and inode, or the
// volume and file index on Windows.
struct FileId {
  std::uint64_t volume = 0;  // 0 where the system cannot tell it
  std::uint64_t index[2] = {0, 0};
  // An unknown volume matches any, and the index alone tells the file: the log must never
  // be missed. (Under wine a standard stream handed over by Linux has no volume.)
  bool operator==(const FileId& other) const {
    return (volume == other.volume || volume == 0 || other.volume == 0) &&
           index[0] == other.index[0] && index[1] == other.index[1];
  }
};

struct FileInfo {
  bool regular = false;  // a regular file (not a pipe, device or directory)
  std::uint64_t size = 0;
  FileId id;
};

void close_file(FileHandle file);
// Reads up to |size| bytes: how many came, 0 at the end, or -1 with |error| set.
long long read_some(FileHandle file, void* buffer, std::size_t size, int& error);
// Moves to |offset| from the start; false where the file cannot be positioned.
bool seek_to(FileHandle file, std::uint64_t offset);
// What the open file is; false, with |error| set, when that cannot be told.
bool file_info(FileHandle file, FileInfo& info, int& error);
// The same for standard output, where the bulletin CON goes.
bool standard_output_info(FileInfo& info, int& error);
// Makes standard input, output and error carry bytes unchanged, as they do on POSIX
// systems: Windows' C library would otherwise write every line feed as CR LF.
void use_binary_standard_streams();

// What became of a file of the run. The refusals name why nothing was opened.
enum class WriteOutcome {
  kWritten,
  kCannotOpen,   // the file could not be opened (for the bulletin: created or opened for
                 // writing; also a FIFO, device or pipe of a user's as the log of a run
                 // as root, and a bulletin that takes no bytes for 30 seconds)
  kIsTheLog,     // the bulletin is the file |log|; nothing was written
  kCannotCheck,  // whether it is the log could not be told; nothing was written
  kFailed,       // writing failed; the old bulletin stands as it was
  // Run as root, nothing was opened:
  kOpenFolder,        // a folder on the way is in no one user's hands: others may write it
  kTwoUsers,          // the way goes through the names of two different users
  kOtherUserThanLog,  // the bulletin is in another user's hands than the log
  kManyLinks,         // a name with more than one link, in a folder that others may write
  kNoRights,          // the rights of the user whose names they are could not be taken
  kCannotBecome,      // the names are a user's, and the system cannot take their rights
};

struct WriteResult {
  WriteOutcome outcome;
  int error;  // the errno behind kCannotOpen, kCannotCheck, kFailed and kNoRights (or 0)
};

// Which of a run's two names.
enum class Way : unsigned char { kLog, kBulletin };

struct StartResult {
  WriteResult result;  // kWritten: the run goes on
  Way way;             // the name that a refusal is about
};
