// The rules of a run's files, written once for every system over its primitives
// (platform/file_primitives.h): whose run it is, which names are refused, when the
// bulletin is written in place and when replaced, in which order that is checked, and
// what comes of it. platform/files.h says what they promise; a run makes them over
// the system's primitives (system_file_primitives), and the walks (platform/walk.h) are
// theirs.
//
// Whose run: a run with the system's rights walks both names before either file is
// opened. The way is the system's while every folder and link on it is the system's
// and no one else may write it (no other write bit; a group write bit only for a group
// that holds no one else, and an ACL read by its entries). Beyond a mount whose owners
// its mounter decides (FUSE), or through an open file of another's process, the way is
// in no one user's hands. In a
// sticky folder of the system's that others may write, the name's owner decides (a
// user's own sticky folder is theirs, whoever's names are in it). The first folder or
// link in a user's hands, or their name in a sticky folder, names the run's user; a
// folder that more than one user may write and that is not sticky (others may write
// it, or a group with other members than its owner) is refused, and so are the names
// of two users, on one way or between the two, and a name with more than one link in
// a sticky folder that others may write. What lies on the system's way is opened with
// its rights (the log); then the run becomes its user for good, and every step after
// that is taken with their rights, still judged by the same rules.
//
// One FileRules serves one run, from one thread, in the order of platform/files.h; the
// run makes it, and nothing of it outlives the run.
#pragma once

#include <cstddef>
#include <optional>

#include "platform/file_primitives.h"
#include "platform/files.h"
#include "platform/walk.h"

class FileRules {
 public:
  explicit FileRules(FilePrimitives& system) : system_(system) {}
  ~FileRules();
  FileRules(const FileRules&) = delete;
  FileRules& operator=(const FileRules&) = delete;

  // Before either file is opened: the run's two names (|bulletin_name| null when the
  // bulletin goes to the console), and, for a run as root, whose run it is. A log on
  // root's way is opened now, as root; then the run becomes its user, if it has one.
  StartResult start(const char* log_name, const char* bulletin_name);
  // The log, opened for reading; kNoFile, with the reason in |result|, on failure.
  FileHandle open_log(WriteResult& result);
  // Writes |size| bytes at |data| as the bulletin; |log| is the log's identity. A
  // bulletin replaced through a temporary file first clears what killed runs of this
  // user's left beside it.
  WriteResult write_bulletin(const char* data, std::size_t size, const FileId& log);

 private:
  // Judges the steps of one way for the run.
  class Judge final : public WalkJudge {
   public:
    Judge(FileRules& rules, Way way) : rules_(rules), way_(way) {}
    bool judging() const override { return rules_.judged_; }
    Step enter(const FolderFacts& folder) override;
    Step go_by(const FolderFacts& folder, const EntryFacts& entry) override;
    WriteOutcome refusal() const { return refusal_; }
    bool named_user() const { return user_.has_value(); }
    void reset() {
      refusal_ = WriteOutcome::kWritten;
      user_.reset();
    }

   private:
    Step in_hands_of(UserId user);
    Step refuse(WriteOutcome why);

    FileRules& rules_;
    Way way_;
    WriteOutcome refusal_ = WriteOutcome::kWritten;
    std::optional<UserId> user_;  // the run's user, where this way has named them
  };

  // Walks a way on: from its start, or from where it was handed over.
  WalkEnd walk(Way way, Judge& judge);
  StartResult become();
  // Where a walk that did not find its name ended, as a result; nullopt where it did.
  std::optional<WriteResult> unfound(const WalkEnd& end, const Judge& judge) const;
  WriteResult replace(WalkEnd& found, const char* data, std::size_t size, const FileId& log);
  WriteResult in_place(WalkEnd& found, const char* data, std::size_t size, const FileId& log,
                       bool create);
  void clear_leftovers(const WalkEnd& found);

  FilePrimitives& system_;
  const char* names_[2] = {nullptr, nullptr};
  bool judged_ = false;         // the run started with the system's rights
  std::optional<UserId> user_;  // the run's user, named by either way
  bool became_ = false;
  Judge log_judge_{*this, Way::kLog};
  Judge bulletin_judge_{*this, Way::kBulletin};
  Walk walks_[2];
  // What the walks at the start left of each way, found or handed over, until the
  // way is walked on; none where it was not walked then, or has been taken since.
  std::optional<WalkEnd> ends_[2];
  FileHandle log_file_ = kNoFile;
};
