#include "platform/file_rules.h"

#include <cerrno>
#include <initializer_list>
#include <optional>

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

// Where no temporary file may be made, the bulletin is written in place instead.
bool may_not_create_here(int error) {
  return error == EACCES || error == EROFS || error == EPERM;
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

WalkEnd FileRules::walk(Way way, Judge& judge) {
  std::optional<WalkEnd>& left = ends_[static_cast<int>(way)];
  if (!left) return system_.walk(way, names_[static_cast<int>(way)], judge);
  const WalkEnd end = *left;
  left.reset();
  if (end.kind != WalkEnd::Kind::kHandedOver) return end;
  return system_.walk(way, nullptr, judge);
}

StartResult FileRules::start(const char* log_name, const char* bulletin_name) {
  // Nothing of an earlier run stays.
  user_.reset();
  became_ = false;
  log_judge_.reset();
  bulletin_judge_.reset();
  ends_[0].reset();
  ends_[1].reset();
  if (log_file_ != kNoFile) close_file(log_file_);
  log_file_ = kNoFile;
  names_[static_cast<int>(Way::kLog)] = log_name;
  names_[static_cast<int>(Way::kBulletin)] = bulletin_name;
  judged_ = system_.privileged();
  // A run without the system's rights is its runner's own: the system checks each step.
  // Its bulletin is walked now only to see whether it is standard output, and again
  // when it is written.
  if (!judged_) {
    StartResult started{kGoOn, Way::kLog};
    if (bulletin_name != nullptr) {
      started.bulletin_is_output =
          is_standard_output(system_.walk(Way::kBulletin, bulletin_name, bulletin_judge_));
    }
    return started;
  }

  for (const Way way : {Way::kLog, Way::kBulletin}) {
    const int at = static_cast<int>(way);
    if (names_[at] == nullptr) continue;
    Judge& judge = way == Way::kLog ? log_judge_ : bulletin_judge_;
    const WalkEnd& end = ends_[at].emplace(system_.walk(way, names_[at], judge));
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
    const WalkEnd log = *log_end;
    log_end.reset();
    if (log.entry.kind == EntryKind::kMissing)
      return StartResult{result(WriteOutcome::kCannotOpen, ENOENT), Way::kLog};
    // A user's own, even on root's way: refused as one in the user's hands is.
    if (log.entry.owner != kSystemUser && may_hold_the_run_up(log.entry))
      return StartResult{result(WriteOutcome::kCannotOpen, 0), Way::kLog};
    FileInfo info;
    int error = 0;
    log_file_ = system_.open_found_log(false, info, error);
    if (log_file_ == kNoFile)
      return StartResult{result(WriteOutcome::kCannotOpen, error), Way::kLog};
  }

  if (user_) {
    const int error = system_.become(*user_);
    if (error != 0) {
      if (log_file_ != kNoFile) close_file(log_file_);
      log_file_ = kNoFile;
      const Way named = log_judge_.named_user() ? Way::kLog : Way::kBulletin;
      if (error == ENOSYS) return StartResult{result(WriteOutcome::kCannotBecome), named};
      return StartResult{result(WriteOutcome::kNoRights, error), named};
    }
    became_ = true;
  }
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
  switch (end.kind) {
    case WalkEnd::Kind::kFound:
      break;
    case WalkEnd::Kind::kRefused:
      outcome = result(log_judge_.refusal());
      return kNoFile;
    case WalkEnd::Kind::kFailed:
      outcome = result(WriteOutcome::kCannotOpen, end.error);
      return kNoFile;
    case WalkEnd::Kind::kHandedOver:  // only before the run became its user
      outcome = result(WriteOutcome::kNoRights, EPERM);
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
  int error = 0;
  const FileHandle file = system_.open_found_log(only_regular, info, error);
  if (file == kNoFile) {
    outcome = result(WriteOutcome::kCannotOpen, error);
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
  const WalkEnd end = walk(Way::kBulletin, bulletin_judge_);
  switch (end.kind) {
    case WalkEnd::Kind::kFound:
      break;
    case WalkEnd::Kind::kRefused:
      return result(bulletin_judge_.refusal());
    case WalkEnd::Kind::kFailed:
      return result(WriteOutcome::kCannotOpen, end.error);
    case WalkEnd::Kind::kHandedOver:
      return result(WriteOutcome::kNoRights, EPERM);
  }
  // In a run that started as root, a reader of a user's may hold the bulletin up, but
  // not for ever.
  const bool give_up = judged_;
  switch (end.entry.kind) {
    case EntryKind::kFolder:
      return result(WriteOutcome::kCannotOpen, EISDIR);
    case EntryKind::kOpenFile:  // the open file itself, reached through its link
      return system_.write_in_place(data, size, log, false, give_up);
    case EntryKind::kMissing:
      return replace(end, data, size, log);
    default:
      break;
  }
  if (end.entry.id == log) return result(WriteOutcome::kIsTheLog);
  // Whatever is not a plain file with one name: a device, a FIFO, a file with other
  // names that must keep showing it.
  if (end.entry.kind != EntryKind::kRegular || end.entry.links > 1)
    return system_.write_in_place(data, size, log, false, give_up);
  // As opening it for writing would: a bulletin its runner may not write is refused.
  if (const int error = system_.check_writable(); error != 0)
    return result(WriteOutcome::kCannotOpen, error);
  return replace(end, data, size, log);
}

WriteResult FileRules::replace(const WalkEnd& found, const char* data, std::size_t size,
                               const FileId& log) {
  int error = system_.make_temporary();
  if (error != 0) {
    if (may_not_create_here(error))
      return system_.write_in_place(data, size, log, found.entry.kind == EntryKind::kMissing,
                                    judged_);
    return result(WriteOutcome::kCannotOpen, error);
  }
  error = system_.fill_temporary(data, size);
  if (error == 0) error = system_.commit();
  if (error == 0) return kGoOn;
  system_.discard();
  return result(WriteOutcome::kFailed, error);
}

StartResult start_run_files(const char* log_name, const char* bulletin_name) {
  return run_file_rules().start(log_name, bulletin_name);
}

StartResult take_run_rights() {
  return run_file_rules().take_rights();
}

FileHandle open_run_log(WriteResult& result) {
  return run_file_rules().open_log(result);
}

WriteResult write_run_bulletin(const char* data, std::size_t size, const FileId& log) {
  return run_file_rules().write_bulletin(data, size, log);
}
