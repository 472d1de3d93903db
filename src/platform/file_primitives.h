// What each system gives the rules of a run's files (platform/file_rules.h): the walk's
// steps (platform/walk.h) and small primitives that act on what a walk found, say what
// they see as the rules' own types (Seen) and decide nothing. POSIX implements them in
// posix/files.cc, Windows in windows/; a test implements them with fakes.
//
// One object serves one run, from one thread: the run makes it (system_file_primitives)
// and the rules over it, and nothing of it lives on after the run. It keeps nothing of
// the walks: every call is handed the WalkEnd it acts on, whose handles it uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/files.h"
#include "platform/walk.h"

// What a run's temporary file left in the bulletin's folder is, for the rules to tell
// whether this run may clear it.
struct LeftoverFacts {
  EntryKind kind = EntryKind::kOther;
  std::uint64_t links = 1;
  bool runners = false;      // the user the run is now owns it
  std::int64_t written = 0;  // when it was last written: ns since 1970 (UTC)
};

class LeftoverJudge {
 public:
  virtual bool clear(const LeftoverFacts& file) = 0;

 protected:
  ~LeftoverJudge() = default;
};

class FilePrimitives : public WalkSteps {
 public:
  virtual ~FilePrimitives() = default;

  // Whether the run has the system's rights now (root; an elevated token on Windows).
  virtual bool privileged() = 0;
  // When this run started: ns since 1970 (UTC).
  virtual std::int64_t run_started() = 0;

  // Becomes |user| for good: their groups, their ids, no capability left, no way back.
  // kNotOffered where the system cannot become another user. What |bulletin| found on
  // the system's way and the user could not open again (an open file named through
  // /proc) is opened first, into its opened_ahead, for write_in_place. |log_name| is
  // the log's as the run was given it, for a message about the user's part.
  virtual Seen become(UserId user, const char* log_name, WalkEnd* bulletin) = 0;

  // Opens the log |found|, for reading, and tells what it is. |without_waiting|: a
  // FIFO is opened without waiting for a writer (and then read as usual).
  virtual FileHandle open_found_log(const WalkEnd& found, bool without_waiting, FileInfo& info,
                                    Seen& seen) = 0;

  // kDone when an open of the bulletin |found| for writing would be let through.
  virtual Seen check_writable(const WalkEnd& found) = 0;
  // Removes from |found|'s folder each name made as a run's temporary file
  // (is_temporary_name) that |judge| says may be cleared, looked up without following
  // a link and removed as what was judged. Nothing is reported.
  virtual void clear_leftovers(const WalkEnd& found, LeftoverJudge& judge) = 0;
  // Makes the temporary file beside the bulletin |found|, registered for removal by a
  // signal. kMayNotCreateHere where no new name may be made there.
  virtual Seen make_temporary(const WalkEnd& found) = 0;
  // Gives the temporary file the old bulletin's attributes (for a new name, those a new
  // file gets), writes |size| bytes at |data| into it and syncs it.
  virtual Seen fill_temporary(const WalkEnd& found, const char* data, std::size_t size) = 0;
  // Puts the temporary file in the bulletin's place (a new name stays new: one that came
  // meanwhile is not replaced unseen).
  virtual Seen commit(WalkEnd& found) = 0;
  // Removes the temporary file.
  virtual void discard(const WalkEnd& found) = 0;

  // Writing in place, in three steps so that the rules decide between them: opens the
  // bulletin |found| itself for writing (|create|: as a new file) without waiting for a
  // reader, and without truncating it (it may be the log), and tells what it is (kUntold
  // where that cannot be told); readies it for writing (waiting for a reader, where not
  // |bounded|, and emptied where it is a regular file); writes it all and closes it.
  // |bounded|: a FIFO, pipe or device that takes no bytes for 30 seconds is kStalled.
  virtual Seen open_in_place(WalkEnd& found, bool create, HeldFile& file, FileInfo& info) = 0;
  virtual Seen ready_in_place(HeldFile& file, const FileInfo& info, bool bounded) = 0;
  virtual Seen write_in_place(HeldFile& file, const char* data, std::size_t size, bool bounded) = 0;
};

// This system's primitives, for one run.
std::unique_ptr<FilePrimitives> system_file_primitives();

// Whether |name| (|length| letters) is named as a run's temporary file: ".brevonta-"
// and six letters or digits.
bool is_temporary_name(const PathChar* name, std::size_t length);
