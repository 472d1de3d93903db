#include "platform/file_rules.h"

#include <cerrno>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <utility>

namespace {

WriteResult result(WriteOutcome outcome, int error = 0) {
  return WriteResult{outcome, error};
}

constexpr WriteResult kGoOn{WriteOutcome::kWritten, 0};

// A log of a user's must be a regular file: a FIFO or device that a user owns or
// named may keep a run as root waiting without end, even where only root could have
// put it. An open file reached through its link is judged once open, as what it is.
bool may_hold_the_run_up(const EntryFacts& log) {
  return log.kind != EntryKind::kRegular && log.kind != EntryKind::kOpenFile;
}

// No one but the system may change what is in it: a group may write it only where it
// holds no one else (a group with no members, whose number is no account's own).
bool systems_alone(const FolderFacts& folder) {
  return folder.owner == kSystemUser && !folder.others_may_write &&
         (!folder.group_may_write || folder.group_is_owners_alone);
}

// Others may put names in it, but only a name's owner may rename or remove it.
bool shared_and_sticky(const FolderFacts& folder) {
  return folder.sticky && (folder.group_may_write || folder.others_may_write);
}

// No one but its owner, a user, may change what is in it.
bool one_users(const FolderFacts& folder) {
  return folder.owner != kSystemUser && !folder.others_may_write &&
         (!folder.group_may_write || folder.group_is_owners_alone);
}

// What killed runs left that this run may clear: its user's own plain file, with no
// other name, last written before this run began (a run going on beside this one made
// its own later, and holds it locked where the system can tell).
class Leftovers final : public LeftoverJudge {
 public:
  explicit Leftovers(std::int64_t started) : started_(started) {}
  bool clear(const LeftoverFacts& file) override {
    return file.kind == EntryKind::kRegular && file.links == 1 && file.runners &&
           file.written < started_;
  }

 private:
  std::int64_t started_;
};

// Whether what a bulletin's walk found is the file or pipe that standard output is
// (/dev/stdout, /dev/fd/1, the same file by another name): then the bulletin is the
// console's. Told from what the walk found, which asked only what its rules let it.
bool is_standard_output(const WalkEnd& end) {
  if (end.kind != WalkEnd::Kind::kFound || end.entry.kind == EntryKind::kMissing ||
      end.entry.kind == EntryKind::kFolder)
    return false;
  // An identity the system cannot tell (a device with no file index, on Windows) is
  // no one file's, and matches nothing here.
  const auto told = [](const FileId& id) { return id.index[0] != 0 || id.index[1] != 0; };
  FileInfo out;
  int error = 0;
  return told(end.entry.id) && standard_output_info(out, error) && told(out.id) &&
         out.id == end.entry.id;
}

}  // namespace

Step FileRules::Judge::enter(const FolderFacts& folder) {
  if (!judging()) return Step::kGoOn;
  if (systems_alone(folder)) return Step::kGoOn;
  // In a sticky folder the name's owner decides, once the name is seen; but a user's
  // own sticky folder is theirs to change, whoever's names are in it.
  if (shared_and_sticky(folder))
    return folder.owner == kSystemUser ? Step::kGoOn : in_hands_of(folder.owner);
  if (one_users(folder)) return in_hands_of(folder.owner);
  // More than one user could have put any name there: there is no one user to be.
  return refuse(WriteOutcome::kOpenFolder);
}

Step FileRules::Judge::go_by(const FolderFacts& folder, const EntryFacts& entry) {
  if (!judging()) return Step::kGoOn;
  // Beyond what no one user holds (a mount whose owners its mounter decides, an open
  // file of another's process) the walk never goes.
  if (entry.owner == kSeveralUsers) return refuse(WriteOutcome::kOpenFolder);
  if (shared_and_sticky(folder) && entry.kind != EntryKind::kMissing) {
    // Whoever may link a file may make it a name there: its owner is not the name's.
    if (entry.kind != EntryKind::kFolder && entry.links > 1)
      return refuse(WriteOutcome::kManyLinks);
    return entry.owner == kSystemUser ? Step::kGoOn : in_hands_of(entry.owner);
  }
  // A link's text is its owner's choice.
  if ((entry.kind == EntryKind::kLink || entry.kind == EntryKind::kOpenFile) &&
      entry.owner != kSystemUser)
    return in_hands_of(entry.owner);
  return Step::kGoOn;
}

Step FileRules::Judge::in_hands_of(UserId user) {
  // No one user to be.
  if (user == kSeveralUsers) return refuse(WriteOutcome::kOpenFolder);
  // Two users on this way, or this way in another's hands than the other way.
  if (user_ && *user_ != user) return refuse(WriteOutcome::kTwoUsers);
  if (rules_.user_ && *rules_.user_ != user) {
    return refuse(way_ == Way::kBulletin ? WriteOutcome::kOtherUserThanLog
                                         : WriteOutcome::kTwoUsers);
  }
  user_ = user;
  if (!rules_.user_) rules_.user_ = user;
  // Once the run is that user, their names are walked with their rights like any.
  return rules_.became_ ? Step::kGoOn : Step::kHandOver;
}

Step FileRules::Judge::refuse(WriteOutcome why) {
  refusal_ = why;
  return Step::kRefuse;
}

FileRules::~FileRules() {
  // A log opened at the start and never taken.
  if (log_file_ != kNoFile) close_file(log_file_);
}

WalkEnd FileRules::walk(Way way, Judge& judge) {
  std::optional<WalkEnd>& left = ends_[static_cast<int>(way)];
  Walk& walk = walks_[static_cast<int>(way)];
  if (!left) return walk.start(system_, names_[static_cast<int>(way)], judge);
  WalkEnd end = std::move(*left);
  left.reset();
  if (end.kind != WalkEnd::Kind::kHandedOver) return end;
  return walk.resume(system_, judge);
}

std::optional<WriteResult> FileRules::unfound(const WalkEnd& end, const Judge& judge) const {
  switch (end.kind) {
    case WalkEnd::Kind::kFound:
      return std::nullopt;
    case WalkEnd::Kind::kRefused:
      return result(judge.refusal());
    case WalkEnd::Kind::kFailed:
      return result(WriteOutcome::kCannotOpen, end.error);
    case WalkEnd::Kind::kHandedOver:  // only before the run became its user
      break;
  }
  return result(WriteOutcome::kNoRights, EPERM);
}

StartResult FileRules::start(const char* log_name, const char* bulletin_name) {
  names_[static_cast<int>(Way::kLog)] = log_name;
  names_[static_cast<int>(Way::kBulletin)] = bulletin_name;
  judged_ = system_.privileged();
  // A run without the system's rights is its runner's own: the system checks each step.
  // Its bulletin is walked now, to see whether it is standard output, and what the walk
  // found is what is written, as in a run that is judged.
  if (!judged_) {
    StartResult started{kGoOn, Way::kLog};
    if (bulletin_name != nullptr) {
      const int at = static_cast<int>(Way::kBulletin);
      started.bulletin_is_output = is_standard_output(
          ends_[at].emplace(walks_[at].start(system_, bulletin_name, bulletin_judge_)));
    }
    return started;
  }

  for (const Way way : {Way::kLog, Way::kBulletin}) {
    const int at = static_cast<int>(way);
    if (names_[at] == nullptr) continue;
    Judge& judge = way == Way::kLog ? log_judge_ : bulletin_judge_;
    const WalkEnd& end = ends_[at].emplace(walks_[at].start(system_, names_[at], judge));
    if (end.kind == WalkEnd::Kind::kRefused) return StartResult{result(judge.refusal()), way};
    // The bulletin's own failure shows where it always has: after the log is read.
    if (way == Way::kLog && end.kind == WalkEnd::Kind::kFailed)
      return StartResult{result(WriteOutcome::kCannotOpen, end.error), way};
  }

  StartResult started{kGoOn, Way::kLog};
  const std::optional<WalkEnd>& bulletin_end = ends_[static_cast<int>(Way::kBulletin)];
  if (bulletin_end) started.bulletin_is_output = is_standard_output(*bulletin_end);
  return started;
}

StartResult FileRules::take_rights() {
  if (!judged_) return StartResult{kGoOn, Way::kLog};
  // A log on the system's way is opened with the system's rights: a root-only log works.
  std::optional<WalkEnd>& log_end = ends_[static_cast<int>(Way::kLog)];
  if (log_end && log_end->kind == WalkEnd::Kind::kFound) {
    const WalkEnd log = std::move(*log_end);
    log_end.reset();
    if (log.entry.kind == EntryKind::kMissing)
      return StartResult{result(WriteOutcome::kCannotOpen, ENOENT), Way::kLog};
    // A user's own, even on root's way: refused as one in the user's hands is.
    if (log.entry.owner != kSystemUser && may_hold_the_run_up(log.entry))
      return StartResult{result(WriteOutcome::kCannotOpen, 0), Way::kLog};
    FileInfo info;
    Seen opened;
    log_file_ = system_.open_found_log(log, false, info, opened);
    if (log_file_ == kNoFile)
      return StartResult{result(WriteOutcome::kCannotOpen, opened.code), Way::kLog};
  }
  return user_ ? become() : StartResult{kGoOn, Way::kLog};
}

StartResult FileRules::become() {
  std::optional<WalkEnd>& bulletin = ends_[static_cast<int>(Way::kBulletin)];
  const bool found = bulletin && bulletin->kind == WalkEnd::Kind::kFound;
  const Seen became = system_.become(*user_, found ? &*bulletin : nullptr);
  if (!became.done()) {
    if (log_file_ != kNoFile) close_file(log_file_);
    log_file_ = kNoFile;
    const Way named = log_judge_.named_user() ? Way::kLog : Way::kBulletin;
    if (became.saw == Saw::kNotOffered)
      return StartResult{result(WriteOutcome::kCannotBecome), named};
    return StartResult{result(WriteOutcome::kNoRights, became.code), named};
  }
  became_ = true;
  return StartResult{kGoOn, Way::kLog};
}

FileHandle FileRules::open_log(WriteResult& outcome) {
  if (log_file_ != kNoFile) {  // opened at the start, on the system's way
    const FileHandle file = log_file_;
    log_file_ = kNoFile;
    outcome = kGoOn;
    return file;
  }
  const WalkEnd end = walk(Way::kLog, log_judge_);
  if (const std::optional<WriteResult> ended = unfound(end, log_judge_)) {
    outcome = *ended;
    return kNoFile;
  }
  if (end.entry.kind == EntryKind::kMissing) {
    outcome = result(WriteOutcome::kCannotOpen, ENOENT);
    return kNoFile;
  }
  // Run as root, the log is here in a user's hands: a FIFO or device is refused, and
  // not waited for.
  const bool only_regular = judged_;
  if (only_regular && may_hold_the_run_up(end.entry)) {
    outcome = result(WriteOutcome::kCannotOpen, 0);
    return kNoFile;
  }
  FileInfo info;
  Seen opened;
  const FileHandle file = system_.open_found_log(end, only_regular, info, opened);
  if (file == kNoFile) {
    outcome = result(WriteOutcome::kCannotOpen, opened.code);
    return kNoFile;
  }
  if (only_regular && !info.regular) {
    close_file(file);
    outcome = result(WriteOutcome::kCannotOpen, 0);
    return kNoFile;
  }
  outcome = kGoOn;
  return file;
}

WriteResult FileRules::write_bulletin(const char* data, std::size_t size, const FileId& log) {
  WalkEnd end = walk(Way::kBulletin, bulletin_judge_);
  if (const std::optional<WriteResult> ended = unfound(end, bulletin_judge_)) return *ended;
  switch (end.entry.kind) {
    case EntryKind::kFolder:
      return result(WriteOutcome::kCannotOpen, EISDIR);
    case EntryKind::kOpenFile:  // the open file itself, reached through its link
      return in_place(end, data, size, log, false);
    case EntryKind::kMissing:
      return replace(end, data, size, log);
    default:
      break;
  }
  if (end.entry.id == log) return result(WriteOutcome::kIsTheLog);
  // Whatever is not a plain file with one name: a device, a FIFO, a file with other
  // names that must keep showing it.
  if (end.entry.kind != EntryKind::kRegular || end.entry.links > 1)
    return in_place(end, data, size, log, false);
  // As opening it for writing would: a bulletin its runner may not write is refused.
  if (const Seen writable = system_.check_writable(end); !writable.done())
    return result(WriteOutcome::kCannotOpen, writable.code);
  return replace(end, data, size, log);
}

void FileRules::clear_leftovers(const WalkEnd& found) {
  Leftovers judge(system_.run_started());
  system_.clear_leftovers(found, judge);
}

WriteResult FileRules::replace(WalkEnd& found, const char* data, std::size_t size,
                               const FileId& log) {
  clear_leftovers(found);
  Seen done = system_.make_temporary(found);
  if (!done.done()) {
    // Where no temporary file may be made, the bulletin is written in place instead.
    if (done.saw == Saw::kMayNotCreateHere)
      return in_place(found, data, size, log, found.entry.kind == EntryKind::kMissing);
    return result(WriteOutcome::kCannotOpen, done.code);
  }
  done = system_.fill_temporary(found, data, size);
  if (done.done()) done = system_.commit(found);
  if (done.done()) return kGoOn;
  system_.discard(found);
  return result(WriteOutcome::kFailed, done.code);
}

WriteResult FileRules::in_place(WalkEnd& found, const char* data, std::size_t size,
                                const FileId& log, bool create) {
  HeldFile file;
  FileInfo info;
  const Seen opened = system_.open_in_place(found, create, file, info);
  if (opened.saw == Saw::kUntold) return result(WriteOutcome::kCannotCheck, opened.code);
  if (!opened.done()) return result(WriteOutcome::kCannotOpen, opened.code);
  if (info.id == log) return result(WriteOutcome::kIsTheLog);
  // Once open, it is written as any file is, waiting for a slow reader; but in a run
  // that started as root, a FIFO, pipe or device only for so long.
  const bool bounded = judged_ && !info.regular;
  if (const Seen ready = system_.ready_in_place(file, info, bounded); !ready.done())
    return result(WriteOutcome::kCannotOpen, ready.code);
  const Seen written = system_.write_in_place(file, data, size, bounded);
  if (written.saw == Saw::kStalled) return result(WriteOutcome::kCannotOpen, written.code);
  if (!written.done()) return result(WriteOutcome::kFailed, written.code);
  return kGoOn;
}

bool is_temporary_name(const PathChar* name, std::size_t length) {
  constexpr char kPrefix[] = ".brevonta-";
  constexpr std::size_t kPrefixLength = sizeof kPrefix - 1;
  if (length != kPrefixLength + 6) return false;
  for (std::size_t i = 0; i < length; ++i) {
    const PathChar c = name[i];
    if (i < kPrefixLength) {
      if (c != static_cast<PathChar>(kPrefix[i])) return false;
    } else if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) {
      return false;
    }
  }
  return true;
}
