// The walk of a run's names, written once for every system: one name at a time from an
// open folder, each looked up without the system following a link by itself, a link's
// text put in its place by hand, and the rules (WalkJudge) asked at every step. What
// is left of the path, the folder held, and the links followed against the system's
// limit are the loop's (Walk); each system gives only the steps (WalkSteps), which say
// what they see and decide nothing. What the walk found is held open (WalkEnd), and
// everything done to that name afterwards is done through it, whatever happens to the
// path meanwhile.
//
// One Walk serves one of a run's names, from one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/files.h"
#include "platform/held_file.h"

// A path in the system's own letters: UTF-16 on Windows, bytes elsewhere.
#if defined(_WIN32)
using PathChar = wchar_t;
inline constexpr std::size_t kPathCapacity = 32768;  // as long as Windows allows
#else
using PathChar = char;
inline constexpr std::size_t kPathCapacity = 4096;  // PATH_MAX
#endif
// The longest name of one file or folder, with its terminator.
inline constexpr std::size_t kNameCapacity = 256;

struct WalkPath {
  PathChar text[kPathCapacity];
};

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

// What a system's step saw, as the rules decide on it. The system's own code rides
// along (Seen::code, an error value of platform/errors.h) for the message alone.
enum class Saw : std::uint8_t {
  kDone,
  kGone,              // no such name
  kMayNotCreateHere,  // no new name may be made in that folder (a read-only or closed one)
  kStalled,           // a FIFO, pipe or device took no bytes for too long
  kNotOffered,        // the system has no such call (it cannot become another user)
  kUntold,            // it is open, but what it is cannot be told
  kWhole,             // open_start: the path names one thing, opened whole (a device)
  kFailed,            // anything else
};

struct Seen {
  Saw saw = Saw::kDone;
  int code = 0;
  bool done() const { return saw == Saw::kDone; }
};

inline Seen seen_done() {
  return Seen{};
}
inline Seen seen(Saw saw, int code) {
  return Seen{saw, code};
}

// A folder the walk holds, what the rules are told of it, and what it is as a name
// (for a path that ends in it). open_start gives |itself|; go_into need not, the walk
// keeps what the look-up saw.
struct WalkFolder {
  HeldFile file;
  FolderFacts facts;
  EntryFacts itself;
  std::int64_t mount = -1;  // the system's own number for the volume it is on, or -1
};

// A name looked up in a held folder: what it is, and the system's handle to it itself
// (not through it: a link is held as the link), where it exists.
struct WalkEntry {
  HeldFile file;
  EntryFacts facts;
  std::int64_t mount = -1;  // as WalkFolder's: go_into hands it on
};

// The steps one system gives the walk. None of them decides anything: each opens,
// looks or reads as it is told and says what it saw.
class WalkSteps {
 public:
  // The letter that parts the names of a path.
  virtual PathChar separator() const = 0;
  // As many links as the system itself follows in one name (40 on Linux).
  virtual int link_limit() const = 0;
  // Puts |name|, as the run was given it (UTF-8), into |path| as the walk takes it: as
  // it stands on POSIX; a full path on Windows.
  virtual Seen take_name(const char* name, WalkPath& path) = 0;
  // Opens the folder where |path| begins (its root, or the current folder for a relative
  // one) as |start|, with its facts where |judging|, and tells in |rest| where its first
  // name starts. kWhole: the path is one thing opened whole as |whole| (a bare device
  // name on Windows); the walk ends there.
  virtual Seen open_start(const WalkPath& path, std::size_t& rest, WalkFolder& start,
                          WalkEntry& whole, bool judging) = 0;
  // Looks up |name| in |folder| without following a link: its facts, and a handle to it.
  // kGone: there is no such name. |last|: nothing of the path follows it.
  virtual Seen look_up(const WalkFolder& folder, const PathChar* name, bool last, WalkEntry& entry,
                       bool judging) = 0;
  // The text of the link |link| in |folder|, which the walk reached at |name_at| of
  // |path|, into |text| (terminated), and whether it is to be walked from a root
  // (open_start) rather than from |folder|. What the text means is the system's.
  virtual Seen read_link(const WalkFolder& folder, const WalkEntry& link, const WalkPath& path,
                         std::size_t name_at, WalkPath& text, bool& from_root) = 0;
  // Makes the folder |entry| (just looked up) the one held, as |into|, with its facts
  // where |judging|.
  virtual Seen go_into(WalkEntry& entry, WalkFolder& into, bool judging) = 0;

 protected:
  ~WalkSteps() = default;
};

// Where a walk ended, and what it found there, held open.
struct WalkEnd {
  enum class Kind : std::uint8_t {
    kFound,       // |entry| in |folder| is the last name (kMissing: a new one there)
    kHandedOver,  // the judge said kHandOver; Walk::resume takes that step again
    kRefused,     // the judge said kRefuse
    kFailed,      // a name could not be looked up or read: |error|
  };
  Kind kind = Kind::kFailed;
  FolderFacts folder;
  EntryFacts entry;
  int error = 0;
  // kFound: the folder the last name is in (none for a name opened whole), the entry
  // itself where it exists (a link of /proc's held as the link), and the last name as
  // it stands in that folder ("." where the path ends in the folder itself).
  HeldFile folder_file;
  HeldFile entry_file;
  PathChar name[kNameCapacity] = {};
  // The bulletin itself, opened for writing before the run became its user (an open
  // file on the system's way that the user may not open again), or why it could not be.
  HeldFile opened_ahead;
  bool ahead = false;
  Seen ahead_seen;
};

class Walk {
 public:
  Walk();
  Walk(const Walk&) = delete;
  Walk& operator=(const Walk&) = delete;

  // Walks |name| from where it begins, asking |judge| at every step.
  WalkEnd start(WalkSteps& steps, const char* name, WalkJudge& judge);
  // Goes on from where the walk was handed over, with the rights the run has now.
  WalkEnd resume(WalkSteps& steps, WalkJudge& judge);

 private:
  WalkEnd go(WalkSteps& steps, WalkJudge& judge);
  // Each is a step of go(): true where the walk goes on, else |end| says how it ended.
  bool open_root(WalkSteps& steps, bool judging, WalkEnd& end);
  bool follow(WalkSteps& steps, const WalkEntry& link, std::size_t at, std::size_t stop,
              bool judging, WalkEnd& end);
  WalkEnd found(WalkEntry entry, const PathChar* name);

  WalkFolder folder_;
  std::unique_ptr<WalkPath> path_;  // what is left of the path, from |rest_|
  std::unique_ptr<WalkPath> text_;  // room for a link's text
  std::size_t rest_ = 0;
  int links_ = 0;
  bool started_ = false;
};
