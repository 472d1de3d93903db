// What each system gives the rules of a run's files (platform/file_rules.h): small
// steps that say what they see and do what they are told, and decide nothing. POSIX
// implements them in posix/files.cc; a test implements them with fakes.
//
// One object serves a whole run, from one thread. It holds two walks, one for each of
// the run's names (Way), and for each what its walk found, held open (the folder the
// last name is in), so that everything done to that name afterwards is done in that
// folder whatever happens to the path meanwhile. The bulletin's calls act on what the
// bulletin's walk found; open_found_log on what the log's walk found.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "platform/files.h"

// Who owns a name, as a number that tells users apart: the uid on POSIX systems. 0 is
// the system's own (root; on Windows Administrators, SYSTEM and TrustedInstaller).
using UserId = std::uint64_t;
inline constexpr UserId kSystemUser = 0;
// The holder of a name that more than one user may change (a group, several accounts):
// in no one user's hands, so the rules refuse it as they refuse a folder others may write.
inline constexpr UserId kSeveralUsers = ~UserId{0};

// A folder on the way, as the walk sees it before it looks a name up in it.
struct FolderFacts {
  UserId owner = kSystemUser;
  bool sticky = false;            // only a name's owner (or the folder's) may rename or remove it
  bool group_may_write = false;   // its group may write it (on POSIX also an ACL's mask)
  bool others_may_write = false;  // everyone may write it
  // Whether its group holds no one but its owner, and no ACL lets anyone else write:
  // told only when the walk is judged and the group may write it, false otherwise.
  bool group_is_owners_alone = false;
};

enum class EntryKind : std::uint8_t {
  kMissing,   // no such name: a new one
  kFolder,    // a folder (the name ended in it)
  kLink,      // a symbolic link, whose text the walk takes in its place
  kOpenFile,  // a link of /proc's, the last name, that stands for an open file
  kRegular,
  kFifo,
  kDevice,
  kOther,  // a socket, or what else the system has
};

struct EntryFacts {
  EntryKind kind = EntryKind::kMissing;
  UserId owner = kSystemUser;
  std::uint64_t links = 1;  // its hard links
  FileId id;
};

// What the rules decide at each step of a walk.
enum class Step : std::uint8_t {
  kGoOn,
  kHandOver,  // stop before this step: it is to be taken with another's rights
  kRefuse,
};

class WalkJudge {
 public:
  // Whether the steps are judged at all; when not, the walk need not find facts that
  // cost (a folder's group and ACL), and every step goes on.
  virtual bool judging() const = 0;
  // Before a name is looked up in |folder|.
  virtual Step enter(const FolderFacts& folder) = 0;
  // After the name looked up in |folder| turned out to be |entry|, before the walk goes
  // by it (takes a link's text, enters a folder, or ends there).
  virtual Step go_by(const FolderFacts& folder, const EntryFacts& entry) = 0;

 protected:
  ~WalkJudge() = default;
};

struct WalkEnd {
  enum class Kind : std::uint8_t {
    kFound,       // |entry| in |folder| is the last name (kMissing: a new one there)
    kHandedOver,  // the judge said kHandOver; walk(way, nullptr, ...) takes that step again
    kRefused,     // the judge said kRefuse
    kFailed,      // a name could not be looked up or read: |error|
  };
  Kind kind = Kind::kFailed;
  FolderFacts folder;
  EntryFacts entry;
  int error = 0;
};

// The errno of a wait that was given up (a bulletin that took no bytes for too long).
inline constexpr int kStalled = ETIMEDOUT;

class FilePrimitives {
 public:
  // Whether the run has the system's rights now (root; an elevated token on Windows).
  virtual bool privileged() = 0;

  // Walks |name| as |way|, one name at a time, asking |judge| at every step; with
  // |name| null, goes on from where that way was handed over, with the rights the run
  // has now. Links are followed by their text, never by the system, and no more of them
  // than the system itself would follow.
  virtual WalkEnd walk(Way way, const char* name, WalkJudge& judge) = 0;

  // Becomes |user| for good: their groups, their ids, no capability left, no way back.
  // 0, or the errno; ENOSYS where the system cannot become another user. What the
  // bulletin's walk found on the system's way and the user could not open again (an
  // open file named through /proc) is opened first, for write_in_place.
  virtual int become(UserId user) = 0;

  // Opens the log the walk found, for reading, and tells what it is. |without_waiting|:
  // a FIFO is opened without waiting for a writer (and then read as usual).
  virtual FileHandle open_found_log(bool without_waiting, FileInfo& info, int& error) = 0;

  // The bulletin the walk found: 0 when an open for writing would be let through, or
  // the errno it would fail with.
  virtual int check_writable() = 0;
  // Makes the temporary file beside it, registered for removal by a signal: 0 or errno.
  virtual int make_temporary() = 0;
  // Gives the temporary file the old bulletin's attributes (for a new name, those a new
  // file gets), writes |size| bytes at |data| into it and syncs it: 0 or errno.
  virtual int fill_temporary(const char* data, std::size_t size) = 0;
  // Puts the temporary file in the bulletin's place (a new name stays new: one that came
  // meanwhile is not replaced unseen): 0 or errno.
  virtual int commit() = 0;
  // Removes the temporary file.
  virtual void discard() = 0;
  // Opens the bulletin itself (|create|: as a new file) without waiting for a reader,
  // checks that it is not the file |log|, and writes over what it held. |give_up|: a
  // FIFO, pipe or device that takes no bytes for 30 seconds ends it with kStalled.
  virtual WriteResult write_in_place(const char* data, std::size_t size, const FileId& log,
                                     bool create, bool give_up) = 0;

 protected:
  ~FilePrimitives() = default;
};
