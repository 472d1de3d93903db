// The files of a run: the log, opened and read as bytes, and the bulletin, written so
// that the board never shows a broken one. Errors are errno values on every system.
//
// The bulletin's name is resolved once, one name at a time from an open folder, so that
// what is checked is what is written. A bulletin that is a regular file, or a new name,
// is written whole to a temporary file in its own directory (.brevonta-XXXXXX), given
// the old file's mode, owner and group (the group alone where only the owner may not
// be given), synced, and renamed over the name: a reader sees the old bulletin or the
// new one, a failed run leaves the old one, and a crash leaves one or the other. A
// symbolic link stays a link: the file it points to is the one replaced. These are
// written in place instead: devices and FIFOs (opened without waiting, so that a FIFO
// no one reads cannot be opened), a file with more than one hard link (so that every
// name keeps showing the same file), a file in a directory where no temporary file may
// be made (EACCES, EROFS, EPERM), and an open file named through /proc (/dev/stdout).
// A bulletin its runner may not write cannot be opened, as it could not be for writing.
//
// Run as root, a name in a user's hands gives root nothing: from the first folder or
// link on the way that is a user's, the rest is looked up and the bulletin written with
// that user's rights alone. A folder that others than its owner, root, may write, or a
// way through the names of two users, is refused.
//
// On Windows names are UTF-8, and reach files of any length. The temporary file is
// flushed and put in place with ReplaceFileW, which keeps the old file's attributes and
// ACL, or moved into place for a new name; while another program holds the old bulletin
// without letting it be deleted, that is tried again for five seconds, and then the run
// fails with the old bulletin kept. A read-only bulletin, or one that the ACL does not
// let the run write, cannot be opened. A link or junction stays: the file it reaches is
// replaced; a link that reaches nothing is itself replaced, so that nothing is created
// where it points. There the name is not walked folder by folder, and an elevated run
// keeps its rights.
//
// Nothing is written when the bulletin is the log itself, or when that cannot be told.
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

// Opens |name| for reading as bytes; kNoFile, with |error| set, on failure.
FileHandle open_for_reading(const char* name, int& error);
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

enum class WriteOutcome {
  kWritten,
  kCannotOpen,   // the bulletin could not be created or opened for writing
  kIsTheLog,     // the bulletin is the file |log|; nothing was written
  kCannotCheck,  // whether it is the log could not be told; nothing was written
  kFailed,       // writing failed; the old bulletin stands as it was
  // As root, nothing was written:
  kOpenFolder,  // a folder on the way is root's, and others may write it
  kTwoUsers,    // the way goes through the names of two different users
  kNoRights,    // the rights of the user whose names they are could not be taken
};

struct WriteResult {
  WriteOutcome outcome;
  int error;  // the errno behind kCannotOpen, kCannotCheck, kFailed and kNoRights
};

// Writes |size| bytes at |data| as the bulletin |name|; |log| is the log's identity.
WriteResult write_bulletin_file(const char* name, const char* data, std::size_t size,
                                const FileId& log);
