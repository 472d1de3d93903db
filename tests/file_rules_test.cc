// The rules of a run's files, on every system, over fake primitives: a tree of names
// whose owners and rights each case sets, and a record of what the rules had done. Each
// row is a run: who it is, the tree, the two names; then what came of it (the outcome
// and what the message says) and what was done, in order.
#include "platform/file_rules.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "app/run.h"
#include "test_util.h"

namespace {

constexpr UserId kAnn = 1000, kBob = 2000;
// A handle that names no open file: the rules only pass it on, or close it.
constexpr FileHandle kSomeFile = 1000000;

// One name in the fake's tree. The defaults make a folder of root's that nobody else may write, so
// a case sets only what differs; EntryFacts and FolderFacts are both built from it.
struct Node {
  EntryKind kind = EntryKind::kFolder;
  UserId owner = kSystemUser;
  bool sticky = false, group_may_write = false, others_may_write = false;
  // Counts only together with group_may_write, and only in a judged walk: folder_facts passes it
  // on under both conditions.
  bool group_alone = false;
  std::uint64_t links = 1;
  std::string target;  // a link's text (absolute, in this tree)
  // Stands for the file's identity. The rules have to notice a bulletin that is the log itself, so
  // two files in one tree need different numbers; folders and links leave it 0.
  std::uint64_t id = 0;
};

using Tree = std::map<std::string, Node>;

// A tree of names that gives only the walk's steps, and records what the rules had
// done. Each folder or entry looked up is "held" under a number of the fake's own.
class FakeFiles final : public FilePrimitives {
 public:
  FakeFiles(Tree board, UserId runner) : tree(std::move(board)), as_(runner) {}

  Tree tree;

  // What the rules had done, in order.
  FileId log_id;  // of the log last opened
  // Each finished step ends in "; ", and the tests compare the whole text, so an extra, absent or
  // reordered step fails a case. Steps that add nothing, such as check_writable, do not show here.
  std::string done;
  // Errors the primitives give, where a case sets them.
  int become_error = 0, writable_error = 0, temporary_error = 0, fill_error = 0, commit_error = 0;
  bool stalls = false;               // a bulletin written in place takes no bytes
  FileHandle log_file = kSomeFile;   // what opening the log gives
  bool open_file_is_regular = true;  // what a link of /proc's stands for
  // What the bulletin's folder holds that the rules may clear, and what they cleared.
  std::vector<LeftoverFacts> leftovers;
  std::vector<std::size_t> cleared;

  PathChar separator() const override { return '/'; }
  int link_limit() const override { return 40; }
  bool privileged() override { return as_ == kSystemUser; }
  std::int64_t run_started() override { return 1000; }

  // A name must leave room for its terminator, so the longest accepted has kPathCapacity - 1
  // characters. The copy goes character by character because PathChar may be wider than char.
  Seen take_name(const char* name, WalkPath& path) override {
    const std::string text(name);
    if (text.size() >= kPathCapacity) return seen(Saw::kFailed, ENAMETOOLONG);
    std::copy(text.begin(), text.end() + 1, path.text);  // with its terminator
    return seen_done();
  }
  // Each walk starts at the tree's root with the whole name still ahead of it. An empty name would
  // get EINVAL here, yet WalksThatFindNothing expects ENOENT for one, so the rules have to settle
  // that case themselves.
  Seen open_start(const WalkPath& path, std::size_t& rest, WalkFolder& start, WalkEntry&,
                  bool judging) override {
    if (path.text[0] != '/') return seen(Saw::kFailed, EINVAL);  // every case's is full
    rest = 0;
    // The root is held as an empty string, so that look_up, which adds "/" and the name, arrives
    // at "/var" and not at "//var", which the tree lacks.
    start.file = hold("");
    start.facts = folder_facts(tree.at("/"), judging);
    start.itself = facts(tree.at("/"));
    return seen_done();
  }
  // Finds an entry by the text of its folder's held path plus the name: "/var" and "log" give
  // "/var/log". A name the tree lacks is kGone with ENOENT, which for a bulletin can simply mean a
  // new file.
  Seen look_up(const WalkFolder& folder, const PathChar* name, bool, WalkEntry& entry,
               bool) override {
    const std::string path = held_.at(number(folder.file)) + "/" + narrow(name);
    const auto node = tree.find(path);
    if (node == tree.end()) return seen(Saw::kGone, ENOENT);
    entry.file = hold(path);
    entry.facts = facts(node->second);
    return seen_done();
  }
  // Hands back the link's whole target and has the walk go on from the root, which is why targets
  // in the tree are absolute. The length is not checked, so a target has to fit the path's buffer.
  Seen read_link(const WalkFolder&, const WalkEntry& link, const WalkPath&, std::size_t,
                 WalkPath& text, bool& from_root) override {
    const std::string& target = tree.at(held_.at(number(link.file))).target;
    std::copy(target.begin(), target.end() + 1, text.text);
    from_root = true;
    return seen_done();
  }
  // Does not look at the entry's kind, so the ENOTDIR expected for a name through a plain file has
  // to come from the rules.
  Seen go_into(WalkEntry& entry, WalkFolder& into, bool judging) override {
    into.facts = folder_facts(tree.at(held_.at(number(entry.file))), judging);
    // Moved only after the facts are taken, since that step still looks the entry up by its
    // handle.
    into.file = std::move(entry.file);
    return seen_done();
  }

  // Records the attempt before its outcome is known, so a refused change of user still shows in
  // done. The user in as_ changes only on success. ENOSYS is told apart from other errors: the
  // cases expect kCannotBecome for it and kNoRights for EPERM.
  Seen become(UserId user, const char*, WalkEnd*) override {
    done += "become " + std::to_string(user) + "; ";
    if (become_error == 0) as_ = user;
    if (become_error == ENOSYS) return seen(Saw::kNotOffered, ENOSYS);
    return become_error == 0 ? seen_done() : seen(Saw::kFailed, become_error);
  }

  // Notes under whose rights the log was opened and whether waiting was ruled out. A FIFO or
  // device is reported as not regular but still gets a handle, leaving it to the rules to accept
  // root's own FIFO and refuse a user's pipe.
  FileHandle open_found_log(const WalkEnd& found, bool without_waiting, FileInfo& info,
                            Seen&) override {
    done += "log as " + std::to_string(as_) + (without_waiting ? " without waiting; " : "; ");
    const EntryKind kind = found.entry.kind;
    // For other kinds the tree already tells whether the file is regular; a kOpenFile entry is
    // known only once opened, so the case sets the answer.
    info.regular =
        kind == EntryKind::kOpenFile ? open_file_is_regular : kind == EntryKind::kRegular;
    info.id = found.entry.id;
    log_id = info.id;
    return log_file;
  }

  Seen check_writable(const WalkEnd&) override { return said(writable_error); }
  void clear_leftovers(const WalkEnd&, LeftoverJudge& judge) override {
    for (std::size_t i = 0; i < leftovers.size(); ++i)
      if (judge.clear(leftovers[i])) cleared.push_back(i);
  }
  // EACCES and EROFS say that this folder takes no new file, and the cases then expect the
  // bulletin to be written in place. Another error, such as ENOSPC, is a plain failure and ends
  // the run with kCannotOpen.
  Seen make_temporary(const WalkEnd&) override {
    done += "temporary as " + std::to_string(as_) + "; ";
    if (temporary_error == EACCES || temporary_error == EROFS)
      return seen(Saw::kMayNotCreateHere, temporary_error);
    return said(temporary_error);
  }
  // Recorded even when it fails, as commit is, so that the rows can show the discard that has to
  // follow.
  Seen fill_temporary(const WalkEnd&, const char*, std::size_t) override {
    done += "fill; ";
    return said(fill_error);
  }
  Seen commit(WalkEnd&) override {
    done += "commit; ";
    return said(commit_error);
  }
  void discard(const WalkEnd&) override { done += "discard; "; }
  // Leaves its record open, without a "; ", for ready_in_place to finish. A bulletin written in
  // place therefore reads "in place as 1000; " or "in place as 1000, new; ".
  Seen open_in_place(WalkEnd& found, bool create, HeldFile&, FileInfo& info) override {
    done += std::string("in place as ") + std::to_string(as_) + (create ? ", new" : "");
    info.regular = found.entry.kind == EntryKind::kRegular;
    info.id = found.entry.id;
    return seen_done();
  }
  Seen ready_in_place(HeldFile&, const FileInfo&, bool bounded) override {
    done += bounded ? ", given up if stalled; " : "; ";
    return seen_done();
  }
  // Stalls only when the write is bounded: a user's own run may wait as long as it takes, so the
  // fake gives it no stall to report.
  Seen write_in_place(HeldFile&, const char*, std::size_t, bool bounded) override {
    return bounded && stalls ? seen(Saw::kStalled, ETIMEDOUT) : seen_done();
  }

 private:
  // Only the node's id varies, so two entries are the same file exactly when their ids are equal.
  static FileId id_of(const Node& node) { return FileId{1, {node.id, 0}}; }
  static EntryFacts facts(const Node& node) {
    return EntryFacts{node.kind, node.owner, node.links, id_of(node)};
  }
  // The last fact, that the group holds the owner alone, is true only if the walk is judging and
  // the group may write; otherwise it is false whatever the node says.
  static FolderFacts folder_facts(const Node& node, bool judging) {
    return FolderFacts{node.owner, node.sticky, node.group_may_write, node.others_may_write,
                       judging && node.group_may_write && node.group_alone};
  }
  static Seen said(int error) { return error == 0 ? seen_done() : seen(Saw::kFailed, error); }
  static std::string narrow(const PathChar* name) {
    std::string text;
    while (*name != 0) text += static_cast<char>(*name++);
    return text;
  }
  // A number far above any real handle's; closing it closes nothing.
  HeldFile hold(const std::string& path) {
    // Nothing is ever taken out of held_, so its size gives a number not used before: 268435456
    // for the first entry, 268435457 for the next.
    const std::intptr_t n = kFirstHeld + static_cast<std::intptr_t>(held_.size());
    held_[n] = path;
#if defined(_WIN32)
    return HeldFile(reinterpret_cast<HANDLE>(n));
#else
    return HeldFile(static_cast<int>(n));
#endif
  }
  static std::intptr_t number(const HeldFile& file) {
#if defined(_WIN32)
    return reinterpret_cast<std::intptr_t>(file.get());
#else
    return file.get();
#endif
  }
  static constexpr std::intptr_t kFirstHeld = 1 << 28;

  UserId as_;
  std::map<std::intptr_t, std::string> held_;
};

Node folder(UserId owner = kSystemUser) {
  Node node;
  node.owner = owner;
  return node;
}
Node file(UserId owner, std::uint64_t id, EntryKind kind = EntryKind::kRegular) {
  Node node;
  node.kind = kind;
  node.owner = owner;
  node.id = id;
  return node;
}
Node link_to(UserId owner, const std::string& target) {
  Node node;
  node.kind = EntryKind::kLink;
  node.owner = owner;
  node.target = target;
  return node;
}

// The board of most cases: root's /var/log with root's log, Ann's /home/ann with her
// log and bulletin, Bob's /home/bob, and /tmp.
Tree board() {
  Node tmp = folder();
  // Everyone may write here, but the sticky bit lets a name be moved only by its owner, the
  // folder's owner or root, so the cases judge /tmp by each name's owner.
  tmp.sticky = tmp.group_may_write = tmp.others_may_write = true;
  return Tree{{"/", folder()},
              {"/var", folder()},
              {"/var/log", folder()},
              {"/var/log/bbbs.log", file(kSystemUser, 1)},
              {"/var/log/fifo", file(kSystemUser, 2, EntryKind::kFifo)},
              {"/var/www", folder()},
              {"/var/www/usage.ans", file(kSystemUser, 3)},
              {"/home", folder()},
              {"/home/ann", folder(kAnn)},
              {"/home/ann/bbbs.log", file(kAnn, 10)},
              {"/home/ann/usage.ans", file(kAnn, 11)},
              {"/home/ann/fifo", file(kAnn, 12, EntryKind::kFifo)},
              {"/home/ann/zero", link_to(kAnn, "/dev/zero")},
              {"/home/ann/to-bob", link_to(kAnn, "/home/bob/usage.ans")},
              {"/home/bob", folder(kBob)},
              {"/home/bob/usage.ans", file(kBob, 20)},
              {"/dev", folder()},
              {"/dev/zero", file(kSystemUser, 30, EntryKind::kDevice)},
              {"/dev/stdout", file(kSystemUser, 31, EntryKind::kOpenFile)},
              {"/tmp", tmp},
              {"/tmp/root.ans", file(kSystemUser, 40)},
              {"/tmp/ann.ans", file(kAnn, 41)},
              {"/tmp/linked.ans", [] {
                 Node n = file(kSystemUser, 42);
                 n.links = 2;
                 return n;
               }()}};
}

struct Case {
  const char* name;
  UserId runner;
  const char* log;
  const char* bulletin;
  // Changes to the board, and to the primitives, for this case.
  void (*change)(FakeFiles&);
  WriteOutcome outcome;
  const char* message;  // the refusal's words, or "" for none
  // Compared exactly. An empty text means the run was refused before either file was opened.
  std::string done;
};

void none(FakeFiles&) {}

// Read a row's last text as the order of events. With root's log and Ann's bulletin it starts "log
// as 0; become 1000; temporary as 1000; ": the log is opened while the run is still root, and the
// temporary file is made only with Ann's rights. With Ann's log, the change of user comes first.
const Case kCases[] = {
    // Who acts.
    {"a user's run on their own files is not judged", kAnn, "/home/ann/bbbs.log",
     "/home/ann/usage.ans", none, WriteOutcome::kWritten, "",
     "log as 1000; temporary as 1000; fill; commit; "},
    {"root on root's own files stays root", kSystemUser, "/var/log/bbbs.log", "/var/www/usage.ans",
     none, WriteOutcome::kWritten, "", "log as 0; temporary as 0; fill; commit; "},
    {"root's log is opened as root, then the run is Ann's", kSystemUser, "/var/log/bbbs.log",
     "/home/ann/usage.ans", none, WriteOutcome::kWritten, "",
     "log as 0; become 1000; temporary as 1000; fill; commit; "},
    {"a board all Ann's is Ann's run before her log is opened", kSystemUser, "/home/ann/bbbs.log",
     "/home/ann/usage.ans", none, WriteOutcome::kWritten, "",
     "become 1000; log as 1000 without waiting; temporary as 1000; fill; commit; "},
    {"Ann's log makes it her run: root's bulletin is written as Ann", kSystemUser,
     "/home/ann/bbbs.log", "/var/www/usage.ans", none, WriteOutcome::kWritten, "",
     "become 1000; log as 1000 without waiting; temporary as 1000; fill; commit; "},
    {"a link of Ann's in root's folder is hers", kSystemUser, "/var/log/bbbs.log", "/var/www/link",
     [](FakeFiles& f) { f.tree["/var/www/link"] = link_to(kAnn, "/var/www/usage.ans"); },
     WriteOutcome::kWritten, "", "log as 0; become 1000; temporary as 1000; fill; commit; "},
    {"root's own link stays on root's way", kSystemUser, "/var/log/bbbs.log", "/var/www/link",
     [](FakeFiles& f) { f.tree["/var/www/link"] = link_to(kSystemUser, "/var/www/usage.ans"); },
     WriteOutcome::kWritten, "", "log as 0; temporary as 0; fill; commit; "},
    {"a group that holds Ann alone leaves her folder hers", kSystemUser, "/var/log/bbbs.log",
     "/home/ann/usage.ans",
     [](FakeFiles& f) {
       // The two are set together on purpose: with group_may_write alone the same folder is
       // refused as one that others may write, as a later row shows.
       f.tree["/home/ann"].group_may_write = true;
       f.tree["/home/ann"].group_alone = true;
     },
     WriteOutcome::kWritten, "", "log as 0; become 1000; temporary as 1000; fill; commit; "},

    // Which names are refused, before either file is opened.
    {"a root folder that a group may write (or an ACL's mask)", kSystemUser, "/var/log/bbbs.log",
     "/var/www/usage.ans", [](FakeFiles& f) { f.tree["/var/www"].group_may_write = true; },
     WriteOutcome::kOpenFolder, "is reached through a folder that others may write", ""},
    {"a root folder that everyone may write, not sticky", kSystemUser, "/var/log/bbbs.log",
     "/var/www/usage.ans", [](FakeFiles& f) { f.tree["/var/www"].others_may_write = true; },
     WriteOutcome::kOpenFolder, "is reached through a folder that others may write", ""},
    {"Ann's folder that a group with others in it may write", kSystemUser, "/var/log/bbbs.log",
     "/home/ann/usage.ans", [](FakeFiles& f) { f.tree["/home/ann"].group_may_write = true; },
     WriteOutcome::kOpenFolder, "is reached through a folder that others may write", ""},
    {"the log's folder in no one's hands", kSystemUser, "/var/log/bbbs.log", "/var/www/usage.ans",
     [](FakeFiles& f) { f.tree["/var/log"].others_may_write = true; }, WriteOutcome::kOpenFolder,
     "is reached through a folder that others may write", ""},
    {"the log in Ann's hands, the bulletin in Bob's", kSystemUser, "/home/ann/bbbs.log",
     "/home/bob/usage.ans", none, WriteOutcome::kOtherUserThanLog,
     "is in another user's hands than the log", ""},
    {"a link of Ann's into Bob's folder", kSystemUser, "/var/log/bbbs.log", "/home/ann/to-bob",
     none, WriteOutcome::kTwoUsers, "is reached through the names of two users",
     "log as 0; become 1000; "},
    {"in a sticky folder, a name with two links", kSystemUser, "/var/log/bbbs.log",
     "/tmp/linked.ans", none, WriteOutcome::kManyLinks,
     "has more than one link in a folder that others may write", ""},
    {"in a sticky folder, a log with two links", kSystemUser, "/tmp/linked.ans",
     "/var/www/usage.ans", none, WriteOutcome::kManyLinks,
     "has more than one link in a folder that others may write", ""},
    {"a link that several users may change, in root's folder", kSystemUser, "/var/log/bbbs.log",
     "/var/www/link",
     [](FakeFiles& f) { f.tree["/var/www/link"] = link_to(kSeveralUsers, "/var/www/usage.ans"); },
     WriteOutcome::kOpenFolder, "is reached through a folder that others may write", ""},
    {"in a sticky folder, a name that several users may move", kSystemUser, "/var/log/bbbs.log",
     "/tmp/shared.ans", [](FakeFiles& f) { f.tree["/tmp/shared.ans"] = file(kSeveralUsers, 60); },
     WriteOutcome::kOpenFolder, "is reached through a folder that others may write", ""},
    {"in Ann's own sticky folder, a name of Bob's", kSystemUser, "/var/log/bbbs.log",
     "/home/ann/bob.ans",
     [](FakeFiles& f) {
       // The sticky bit makes the owner of each name count, so Bob's file in Ann's folder puts two
       // users on one path, and the run is refused after the change to Ann.
       f.tree["/home/ann"].sticky = f.tree["/home/ann"].others_may_write = true;
       f.tree["/home/ann/bob.ans"] = file(kBob, 50);
     },
     WriteOutcome::kTwoUsers, "is reached through the names of two users",
     "log as 0; become 1000; "},
    {"a new name in Ann's own sticky folder is made by Ann", kSystemUser, "/var/log/bbbs.log",
     "/home/ann/new.ans",
     [](FakeFiles& f) { f.tree["/home/ann"].sticky = f.tree["/home/ann"].others_may_write = true; },
     WriteOutcome::kWritten, "", "log as 0; become 1000; temporary as 1000; fill; commit; "},
    {"the user's rights cannot be taken", kSystemUser, "/var/log/bbbs.log", "/home/ann/usage.ans",
     [](FakeFiles& f) { f.become_error = EPERM; }, WriteOutcome::kNoRights, "",
     "log as 0; become 1000; "},
    {"a system that cannot become a user refuses the user's names", kSystemUser,
     "/var/log/bbbs.log", "/home/ann/usage.ans", [](FakeFiles& f) { f.become_error = ENOSYS; },
     WriteOutcome::kCannotBecome, "is in a user's hands, and this system cannot take their rights",
     "log as 0; become 1000; "},

    // Sticky folders: the name's owner decides.
    {"root's own name in /tmp stays root's", kSystemUser, "/var/log/bbbs.log", "/tmp/root.ans",
     none, WriteOutcome::kWritten, "", "log as 0; temporary as 0; fill; commit; "},
    {"Ann's name in /tmp is hers", kSystemUser, "/var/log/bbbs.log", "/tmp/ann.ans", none,
     WriteOutcome::kWritten, "", "log as 0; become 1000; temporary as 1000; fill; commit; "},
    {"a new name in /tmp is made by root, as a new name", kSystemUser, "/var/log/bbbs.log",
     "/tmp/new.ans", none, WriteOutcome::kWritten, "", "log as 0; temporary as 0; fill; commit; "},

    // Never a wait without end on what a user controls.
    {"root's own FIFO as the log is waited for", kSystemUser, "/var/log/fifo", "/var/www/usage.ans",
     none, WriteOutcome::kWritten, "", "log as 0; temporary as 0; fill; commit; "},
    {"Ann's FIFO in root's folder is not opened", kSystemUser, "/var/log/ann.fifo",
     "/var/www/usage.ans",
     [](FakeFiles& f) { f.tree["/var/log/ann.fifo"] = file(kAnn, 13, EntryKind::kFifo); },
     WriteOutcome::kCannotOpen, "", ""},
    {"Ann's device node in root's folder is not opened", kSystemUser, "/var/log/ann.dev",
     "/var/www/usage.ans",
     [](FakeFiles& f) { f.tree["/var/log/ann.dev"] = file(kAnn, 14, EntryKind::kDevice); },
     WriteOutcome::kCannotOpen, "", ""},
    {"Ann's FIFO as the log of a run as root is not opened", kSystemUser, "/home/ann/fifo",
     "/home/ann/usage.ans", none, WriteOutcome::kCannotOpen, "", "become 1000; "},
    {"Ann's link to a device as the log is not opened", kSystemUser, "/home/ann/zero",
     "/home/ann/usage.ans", none, WriteOutcome::kCannotOpen, "", "become 1000; "},
    {"Ann's link of /proc's that stands for a pipe is opened, seen, and refused", kSystemUser,
     "/home/ann/proc", "/home/ann/usage.ans",
     [](FakeFiles& f) {
       // The kind does not tell what such a link stands for, so this log has to be opened before
       // it can be refused; the rows above with Ann's FIFO or device are refused without an
       // opening.
       f.tree["/home/ann/proc"] = file(kAnn, 60, EntryKind::kOpenFile);
       f.open_file_is_regular = false;
     },
     WriteOutcome::kCannotOpen, "", "become 1000; log as 1000 without waiting; "},
    {"Ann's own FIFO as her own run's log is waited for", kAnn, "/home/ann/fifo",
     "/home/ann/usage.ans", none, WriteOutcome::kWritten, "",
     "log as 1000; temporary as 1000; fill; commit; "},
    {"a FIFO bulletin of a run as root is given up when stalled", kSystemUser, "/var/log/bbbs.log",
     "/home/ann/fifo", none, WriteOutcome::kWritten, "",
     "log as 0; become 1000; in place as 1000, given up if stalled; "},
    {"a FIFO bulletin of a user's own run waits", kAnn, "/home/ann/bbbs.log", "/home/ann/fifo",
     none, WriteOutcome::kWritten, "", "log as 1000; in place as 1000; "},
    {"/dev/stdout of a run as root on root's way", kSystemUser, "/var/log/bbbs.log", "/dev/stdout",
     none, WriteOutcome::kWritten, "", "log as 0; in place as 0, given up if stalled; "},
    {"a missing log", kSystemUser, "/var/log/missing.log", "/var/www/usage.ans", none,
     WriteOutcome::kCannotOpen, "", ""},

    // When the bulletin is written in place, and when replaced.
    {"the bulletin is the log", kAnn, "/home/ann/bbbs.log", "/home/ann/bbbs.log", none,
     WriteOutcome::kIsTheLog, "", "log as 1000; "},
    {"the bulletin names a folder", kAnn, "/home/ann/bbbs.log", "/home/ann", none,
     WriteOutcome::kCannotOpen, "", "log as 1000; "},
    {"a bulletin with two links is written in place", kAnn, "/home/ann/bbbs.log",
     "/home/ann/usage.ans", [](FakeFiles& f) { f.tree["/home/ann/usage.ans"].links = 2; },
     WriteOutcome::kWritten, "", "log as 1000; in place as 1000; "},
    {"a bulletin its runner may not write", kAnn, "/home/ann/bbbs.log", "/home/ann/usage.ans",
     [](FakeFiles& f) { f.writable_error = EACCES; }, WriteOutcome::kCannotOpen, "",
     "log as 1000; "},
    {"no temporary file where none may be made: in place", kAnn, "/home/ann/bbbs.log",
     "/home/ann/usage.ans", [](FakeFiles& f) { f.temporary_error = EACCES; },
     WriteOutcome::kWritten, "", "log as 1000; temporary as 1000; in place as 1000; "},
    {"... and a new name is made in place as a new file", kAnn, "/home/ann/bbbs.log",
     "/home/ann/new.ans", [](FakeFiles& f) { f.temporary_error = EROFS; }, WriteOutcome::kWritten,
     "", "log as 1000; temporary as 1000; in place as 1000, new; "},
    {"no temporary file for another reason", kAnn, "/home/ann/bbbs.log", "/home/ann/usage.ans",
     [](FakeFiles& f) { f.temporary_error = ENOSPC; }, WriteOutcome::kCannotOpen, "",
     "log as 1000; temporary as 1000; "},
    {"a failed fill is discarded", kAnn, "/home/ann/bbbs.log", "/home/ann/usage.ans",
     [](FakeFiles& f) { f.fill_error = EIO; }, WriteOutcome::kFailed, "",
     "log as 1000; temporary as 1000; fill; discard; "},
    {"a failed commit is discarded", kAnn, "/home/ann/bbbs.log", "/home/ann/usage.ans",
     [](FakeFiles& f) { f.commit_error = EXDEV; }, WriteOutcome::kFailed, "",
     "log as 1000; temporary as 1000; fill; commit; discard; "},
};

// Plays each row the way a run goes: start walks the names, open_log hands over the log,
// write_bulletin delivers. The first step that fails settles the outcome, and the later ones are
// not called.
TEST(FileRules, EveryCase) {
  for (const Case& c : kCases) {
    FakeFiles fake(board(), c.runner);
    c.change(fake);
    FileRules rules(fake);
    const StartResult start = rules.start(c.log, c.bulletin);
    WriteResult outcome = start.result;
    // From start, kWritten only means that nothing has been refused so far; a bulletin that cannot
    // be found is still to be reported by write_bulletin.
    if (outcome.outcome == WriteOutcome::kWritten) {
      const FileHandle log = rules.open_log(outcome);
      // The 8 is the length of "bulletin". The log's id lets the rules see that both names lead to
      // one file, as in the row expecting kIsTheLog.
      if (log != kNoFile) outcome = rules.write_bulletin("bulletin", 8, fake.log_id);
    }
    EXPECT_EQ(outcome.outcome, c.outcome) << c.name;
    const char* says = refusal_text(outcome.outcome);
    EXPECT_EQ(std::string(says == nullptr ? "" : says), c.message) << c.name;
    EXPECT_EQ(fake.done, c.done) << c.name;
  }
}

// Where the walk ends without finding its name: each is reported with the reason, and
// the bulletin's only after the log was read.
TEST(FileRules, WalksThatFindNothing) {
  struct Row {
    const char* name;
    const char* bulletin;
    void (*change)(FakeFiles&);
    int error;
  };
  const Row rows[] = {
      {"an empty name", "", none, ENOENT},
      {"through a folder that is not there", "/var/none/usage.ans", none, ENOENT},
      {"through a plain file", "/var/www/usage.ans/more", none, ENOTDIR},
      {"links in a circle", "/var/www/a",
       [](FakeFiles& f) {
         // Each link leads to the other, so following them would never end; the walk has to stop
         // with ELOOP.
         f.tree["/var/www/a"] = link_to(kSystemUser, "/var/www/b");
         f.tree["/var/www/b"] = link_to(kSystemUser, "/var/www/a");
       },
       ELOOP},
      {"a link with no text", "/var/www/empty",
       [](FakeFiles& f) { f.tree["/var/www/empty"] = link_to(kSystemUser, ""); }, ENOENT},
      {"a name longer than any", "/var/www/long",
       [](FakeFiles& f) {
         // The name given is short and passes take_name; the excess is in one part of the link's
         // text, so the walk has to find it out after reading the link.
         const std::string name = "/var/www/" + std::string(kNameCapacity, 'x');
         f.tree["/var/www/long"] = link_to(kSystemUser, name);
       },
       ENAMETOOLONG},
  };
  // Run as root the walk is judged, as Ann it is not, and the errors have to be the same.
  for (const UserId runner : {kSystemUser, kAnn}) {
    for (const Row& row : rows) {
      FakeFiles fake(board(), runner);
      row.change(fake);
      FileRules rules(fake);
      WriteResult outcome = rules.start("/var/log/bbbs.log", row.bulletin).result;
      ASSERT_EQ(outcome.outcome, WriteOutcome::kWritten) << row.name;
      ASSERT_NE(rules.open_log(outcome), kNoFile) << row.name;
      outcome = rules.write_bulletin("bulletin", 8, fake.log_id);
      EXPECT_EQ(outcome.outcome, WriteOutcome::kCannotOpen) << row.name;
      EXPECT_EQ(outcome.error, row.error) << row.name;
      // No temporary file and no opening in place may appear: after the log nothing was touched.
      EXPECT_EQ(fake.done, runner == kSystemUser ? "log as 0; " : "log as 1000; ") << row.name;
    }
  }
}

// A bulletin of a run as root that takes no bytes is given up, as one that cannot be
// opened; one of a user's own run is waited for, and never stalls.
TEST(FileRules, AStalledBulletinIsGivenUp) {
  // Ann's FIFO makes this a bounded write in place; the same names without stalls end in kWritten
  // in kCases.
  FakeFiles fake(board(), kSystemUser);
  fake.stalls = true;
  FileRules rules(fake);
  WriteResult outcome = rules.start("/var/log/bbbs.log", "/home/ann/fifo").result;
  ASSERT_NE(rules.open_log(outcome), kNoFile);
  outcome = rules.write_bulletin("bulletin", 8, fake.log_id);
  EXPECT_EQ(outcome.outcome, WriteOutcome::kCannotOpen);
  EXPECT_EQ(outcome.error, ETIMEDOUT);
}

// What killed runs left beside the bulletin: only the run's user's own plain file with
// one name, written before the run started (1000 in the fake), is cleared.
TEST(FileRules, LeftoversClearedAreTheRunsOwnAndOld) {
  // The fields are the kind, the number of links, whether the file is the run's user's own, and
  // the time it was written. Each row below changes one of them, so a wrong deletion points to one
  // rule.
  const LeftoverFacts own_old{EntryKind::kRegular, 1, true, 999};
  const LeftoverFacts rows[] = {
      own_old,
      {EntryKind::kRegular, 1, false, 999},  // another's
      {EntryKind::kRegular, 1, true, 1000},  // made since this run started
      {EntryKind::kRegular, 2, true, 999},   // with another name, which must keep it
      {EntryKind::kOther, 1, true, 999},     // a link, FIFO or folder so named
  };
  FakeFiles fake(board(), kAnn);
  fake.leftovers.assign(std::begin(rows), std::end(rows));
  FileRules rules(fake);
  WriteResult outcome = rules.start("/home/ann/bbbs.log", "/home/ann/usage.ans").result;
  ASSERT_NE(rules.open_log(outcome), kNoFile);
  ASSERT_EQ(rules.write_bulletin("bulletin", 8, fake.log_id).outcome, WriteOutcome::kWritten);
  // Only index 0 is own_old. The row at 1000 marks the edge: a file as young as the run itself
  // stays.
  EXPECT_EQ(fake.cleared, std::vector<std::size_t>{0});
}

// The accepted name has sixteen characters: ten that begin it, then six letters or digits of
// either case. Each refusal below breaks one thing only, the length, a late character or the
// first.
TEST(FileRules, TemporaryNames) {
  const PathChar yes[] = {'.', 'b', 'r', 'e', 'v', 'o', 'n', 't',
                          'a', '-', 'a', 'Z', '0', '9', 'q', 'Q'};
  EXPECT_TRUE(is_temporary_name(yes, 16));
  EXPECT_FALSE(is_temporary_name(yes, 15));  // one letter short
  PathChar other[16];
  std::copy(std::begin(yes), std::end(yes), other);
  // Index 12 is the third of the last six characters, where a dot is neither letter nor digit.
  other[12] = '.';
  EXPECT_FALSE(is_temporary_name(other, 16));
  other[0] = 'x';
  // Put back to a good character, so that only the changed first one can cause the refusal.
  other[12] = '0';
  EXPECT_FALSE(is_temporary_name(other, 16));
}

// A log opened at the start and never taken is closed with the run's rules: no open
// file of a run stays for the rest of the program.
TEST(FileRules, TheRulesCloseALogNeverTaken) {
  FakeFiles fake(board(), kSystemUser);
  // A real file, since closing kSomeFile would show nothing.
  fake.log_file = memfd_with("the log");
  {
    FileRules rules(fake);
    ASSERT_EQ(rules.start("/var/log/bbbs.log", "/home/ann/usage.ans").result.outcome,
              WriteOutcome::kWritten);
    // Shows that start itself had opened the log, before the change of user.
    ASSERT_EQ(fake.done, "log as 0; become 1000; ");
    char byte = 0;
    int error = 0;
    // Still readable while the rules live; without this check the failed read below could have
    // another cause.
    ASSERT_GE(read_some(fake.log_file, &byte, 1, error), 0);
  }
  char byte = 0;
  int error = 0;
  // A closed handle reads as -1. Nothing may open a file between the block's end and this read, or
  // the number could be in use again.
  EXPECT_EQ(read_some(fake.log_file, &byte, 1, error), -1);
}

}  // namespace
