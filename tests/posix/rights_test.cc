// Whose rights the bulletin is written with. Run as root, no name a board user plants
// (a link, a link of /proc's, a link swapped meanwhile, a folder of theirs on the way)
// makes the run write, create, chown or chmod anything that user could not; and the
// runner's own rights hold as an open for writing would hold them: a read-only
// bulletin is refused, and its group is kept where only its owner cannot be.
//
// The root cases use a throwaway user: numbers that no account or group has, given to
// files with chown and taken by children with setgroups, setgid and setuid.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "test_util.h"

extern char** environ;

namespace {

using Names = std::vector<std::string>;

const RunOptions kPlain{{"LC_ALL=C", "ASAN_OPTIONS=detect_leaks=0"}, {}, "", false, ""};
const std::string kOld = "yesterday's bulletin\r\n";

// A step of a test's setting up that must work: a test fails, with the call's reason,
// when it does not.
void must(int result) {
  if (result != 0) throw std::runtime_error(std::string("setting up: ") + std::strerror(errno));
}

std::string wt_message(std::string name) {
  for (char& c : name) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return "ERROR: file \"" + name + "\" doesn't feel like being opened for \"wt\" at the moment.\n";
}

struct Id {
  uid_t uid;
  gid_t gid;
  std::vector<gid_t> groups;
};

// Numbers from 50000 up that no account and no group has.
std::vector<unsigned> unused_numbers(int count) {
  std::vector<unsigned> found;
  for (unsigned n = 50000; n < 60000 && static_cast<int>(found.size()) < count; ++n) {
    if (getpwuid(n) == nullptr && getgrgid(n) == nullptr) found.push_back(n);
  }
  return found;
}

Id throwaway(unsigned n) {
  return Id{n, n, {n}};
}

// In a child: becomes |id|, and stays dumpable, so that its /proc entries are its own.
bool become(const Id& id) {
  return setgroups(id.groups.size(), id.groups.data()) == 0 && setgid(id.gid) == 0 &&
         setuid(id.uid) == 0 && prctl(PR_SET_DUMPABLE, 1) == 0;
}

int exit_status(int st) {
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// Runs |fn| in a child as |id|; true when it could, and |fn| returned true.
bool as_user(const Id& id, const std::function<bool()>& fn) {
  const pid_t pid = fork();
  if (pid == 0) _exit(become(id) && fn() ? 0 : 1);
  int st = 0;
  waitpid(pid, &st, 0);
  return exit_status(st) == 0;
}

// Runs the built brevonta as |id|, with its two outputs collected (both are short).
RunResult run_as(const Id& id, const std::vector<std::string>& args) {
  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    for (int fd : {out[0], out[1], err[0], err[1]}) close(fd);
    if (!become(id)) _exit(126);
    std::vector<std::string> argv{BREVONTA_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    setenv("LC_ALL", "C", 1);
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    execv(BREVONTA_BIN, cargv.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  int st = 0;
  waitpid(pid, &st, 0);
  RunResult r;
  r.status = exit_status(st);
  char buf[4096];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) r.out.append(buf, n);
  for (ssize_t n; (n = read(err[0], buf, sizeof buf)) > 0;) r.err.append(buf, n);
  close(out[0]);
  close(err[0]);
  return r;
}

// A child of the user's that plants names with |plant| and then stays, with whatever it
// holds open, until the Holder ends.
class Holder {
 public:
  Holder(const Id& id, const std::function<bool()>& plant) {
    int ready[2];
    if (pipe(ready) != 0 || pipe(end_) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      close(end_[1]);
      const char ok = become(id) && plant() ? 'y' : 'n';
      if (write(ready[1], &ok, 1) != 1) _exit(1);
      char c;
      while (read(end_[0], &c, 1) > 0) {
      }
      _exit(0);
    }
    close(ready[1]);
    close(end_[0]);
    char ok = 'n';
    ready_ = read(ready[0], &ok, 1) == 1 && ok == 'y';
    close(ready[0]);
  }
  ~Holder() {
    close(end_[1]);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  bool ready() const { return ready_; }

 private:
  int end_[2] = {-1, -1};
  pid_t pid_ = -1;
  bool ready_ = false;
};

struct Seen {
  std::string bytes;
  uid_t uid;
  gid_t gid;
  mode_t mode;
  ino_t ino;
  bool operator==(const Seen&) const = default;
};

// Every file in |folder|, by name, as it is now.
std::map<std::string, Seen> snapshot(const std::string& folder) {
  std::map<std::string, Seen> seen;
  for (const auto& name : list_dir(folder)) {
    struct stat st {};
    const std::string path = folder + "/" + name;
    if (lstat(path.c_str(), &st) != 0) continue;
    seen[name] = Seen{S_ISREG(st.st_mode) ? read_file(path) : "", st.st_uid, st.st_gid, st.st_mode,
                      st.st_ino};
  }
  return seen;
}

bool temporary_left(const std::string& folder) {
  for (const auto& name : list_dir(folder)) {
    if (name.rfind(".brevonta-", 0) == 0) return true;
  }
  return false;
}

// The root cases' ground: root's folder root/ with a secret (0600) and a script
// (0755); the board user's folder board/ with the log and a file of theirs; a folder of
// root's that others may write (open/); and a sticky one like /tmp (sticky/).
struct Ground {
  ScratchDir dir;
  Id user;
  std::string root = dir.file("root"), board = dir.file("board");
  Ground(const Id& u) : user(u) {
    chmod(dir.path().c_str(), 0755);
    mkdir(root.c_str(), 0755);
    write_file(root + "/secret", "root's secret\n");
    chmod((root + "/secret").c_str(), 0600);
    write_file(root + "/script", "#!/bin/sh\necho root\n");
    chmod((root + "/script").c_str(), 0755);
    write_file(root + "/public.ans", kOld);
    chmod((root + "/public.ans").c_str(), 0644);
    must(symlink("public.ans", (root + "/link.ans").c_str()));
    mkdir(board.c_str(), 0755);
    write_file(board + "/board.log", "");
    write_file(board + "/mine.ans", kOld);
    for (const char* name : {"", "/board.log", "/mine.ans"})
      must(chown((board + name).c_str(), user.uid, user.gid));
    mkdir(dir.file("open").c_str(), 0777);
    chmod(dir.file("open").c_str(), 0777);
    write_file(dir.file("open/old.ans"), kOld);
    mkdir(dir.file("sticky").c_str(), 01777);
    chmod(dir.file("sticky").c_str(), 01777);
  }
};

// Whether the throwaway user can reach the scratch folder and run the program: not
// where either lies under a folder closed to others.
bool user_can_run(const Id& id) {
  ScratchDir probe;
  chmod(probe.path().c_str(), 0755);
  return as_user(id, [&] {
    return access(probe.path().c_str(), X_OK) == 0 && access(BREVONTA_BIN, X_OK) == 0;
  });
}

struct RootCase {
  const char* name;
  // Plants the user's names in |g| (run as the user); false when that failed.
  std::function<bool(const Ground& g)> plant;
  // The bulletin named on the command line, relative to the scratch folder.
  std::string bulletin;
  int status;
  // The file of root's folder that is to hold the bulletin afterwards, if any.
  std::string changed;
  // Whether the planting child must stay while the run goes (it holds a file open).
  bool hold = false;
  // What standard error says, where it says more than the "wt" message.
  std::string says = "";
};

TEST(Rights, RootGainsNothingThroughABoardUsersNames) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  const auto numbers = unused_numbers(1);
  ASSERT_EQ(numbers.size(), 1u);
  const Id user = throwaway(numbers[0]);
  if (!user_can_run(user)) GTEST_SKIP() << "the scratch folder or the program is closed to others";

  // The deleted file's trick: a descriptor of the user's process names a file they
  // deleted, and a link named as that name's text, "... (deleted)", points at |aim|.
  // Without |aim|, the descriptor is the log itself, held open.
  auto proc_trick = [](const Ground& g, const std::string& aim) {
    const std::string mine = g.board + "/mine.tmp";
    int fd = -1;
    if (!aim.empty()) {
      fd = open(mine.c_str(), O_RDWR | O_CREAT, 0666);
      if (fd < 0 || fchmod(fd, 0666) != 0 || unlink(mine.c_str()) != 0) return false;
      if (symlink(aim.c_str(), (mine + " (deleted)").c_str()) != 0) return false;
    } else {
      fd = open((g.board + "/board.log").c_str(), O_RDONLY);
      if (fd < 0) return false;
    }
    const std::string proc = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(fd);
    return symlink(proc.c_str(), (g.board + "/usage.ans").c_str()) == 0;
  };
  auto link = [](std::string target, std::string name) {
    return [=](const Ground& g) {
      auto full = [&](const std::string& s) {
        return s.rfind("ROOT", 0) == 0 ? g.root + s.substr(4) : s;
      };
      return symlink(full(target).c_str(), (g.dir.path() + "/" + name).c_str()) == 0;
    };
  };
  auto nothing = [](const Ground&) { return true; };

  const RootCase cases[] = {
      {"a /proc/PID/fd link to a deleted file, beside a link named as its text",
       [&](const Ground& g) { return proc_trick(g, g.root + "/script"); }, "board/usage.ans", 0, "",
       true},
      {"the same trick aimed at the log",
       [&](const Ground& g) { return proc_trick(g, g.board + "/board.log"); }, "board/usage.ans", 0,
       "", true},
      {"a /proc/PID/fd link to the log held open",
       [&](const Ground& g) { return proc_trick(g, ""); }, "board/usage.ans", 1, "", true},
      {"a link to root's file of mode 600", link("ROOT/secret", "board/usage.ans"),
       "board/usage.ans", 1, ""},
      {"a relative link to root's file", link("../root/secret", "board/usage.ans"),
       "board/usage.ans", 1, ""},
      {"a dangling link into root's folder", link("ROOT/new.ans", "board/usage.ans"),
       "board/usage.ans", 1, ""},
      {"a link to a link of root's", link("ROOT/link.ans", "board/usage.ans"), "board/usage.ans", 1,
       ""},
      {"a folder on the way that is the user's link to root's", link("ROOT", "board/bulletins"),
       "board/bulletins/secret", 1, ""},
      {"a new name behind the user's link to root's folder", link("ROOT", "board/bulletins"),
       "board/bulletins/new.ans", 1, ""},
      {"the user's link in a sticky folder of root's", link("ROOT/secret", "sticky/usage.ans"),
       "sticky/usage.ans", 1, ""},
      {"root's file in root's folder that others may write", nothing, "open/old.ans", 1, "", false,
       "ERROR: file \"DIR/open/old.ans\" is reached through a folder that others may write; run "
       "as root, brevonta writes nothing there.\n"},
      {"the user's own link to their own file", link("mine.ans", "board/usage.ans"),
       "board/usage.ans", 0, ""},
      {"the sysop's own link in root's folder", nothing, "root/link.ans", 0, "public.ans"},
      {"root's own file in root's folder", nothing, "root/public.ans", 0, "public.ans"},
  };
  for (const auto& c : cases) {
    Ground g(user);
    const std::map<std::string, Seen> before = snapshot(g.root);
    const std::map<std::string, Seen> open_before = snapshot(g.dir.file("open"));
    RunResult r;
    if (c.hold) {
      Holder holder(user, [&] { return c.plant(g); });
      ASSERT_TRUE(holder.ready()) << c.name;
      r = run_brevonta({g.board + "/board.log", g.dir.file(c.bulletin)}, kPlain);
    } else {
      ASSERT_TRUE(as_user(user, [&] { return c.plant(g); })) << c.name;
      r = run_brevonta({g.board + "/board.log", g.dir.file(c.bulletin)}, kPlain);
    }
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
    EXPECT_EQ(r.status == 0, r.err.empty()) << c.name << ": " << r.err;
    if (!c.says.empty()) {
      std::string says = c.says;
      says.replace(says.find("DIR"), 3, g.dir.path());
      EXPECT_EQ(r.err, says) << c.name;
    }
    // Root's files as they were, bytes, owner, mode and inode, and no new one; or the
    // one that was to change, root's still.
    std::map<std::string, Seen> after = snapshot(g.root);
    if (!c.changed.empty()) {
      EXPECT_EQ(after[c.changed].bytes, clear_bulletin()) << c.name;
      EXPECT_EQ(after[c.changed].uid, 0u) << c.name;
      EXPECT_EQ(after[c.changed].mode & 07777, 0644u) << c.name;
      after[c.changed] = before.at(c.changed);
    }
    EXPECT_TRUE(after == before) << c.name;
    EXPECT_TRUE(snapshot(g.dir.file("open")) == open_before) << c.name;
    EXPECT_EQ(read_file(g.board + "/board.log"), "") << c.name;
    for (const std::string& folder : {g.root, g.board, g.dir.file("open"), g.dir.file("sticky")})
      EXPECT_FALSE(temporary_left(folder)) << c.name << " in " << folder;
  }

  // A way through the names of two users: the user's link into another user's folder.
  {
    const auto two = unused_numbers(2);
    ASSERT_EQ(two.size(), 2u);
    Ground g(user);
    const std::string other = g.dir.file("other");
    mkdir(other.c_str(), 0755);
    write_file(other + "/theirs.ans", kOld);
    must(chown(other.c_str(), two[1], two[1]));
    must(chown((other + "/theirs.ans").c_str(), two[1], two[1]));
    ASSERT_TRUE(as_user(user, [&] { return link("../other/theirs.ans", "board/usage.ans")(g); }));
    const RunResult r = run_brevonta({g.board + "/board.log", g.board + "/usage.ans"}, kPlain);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ERROR: file \"" + g.board +
                         "/usage.ans\" is reached through the names of two users; run as root, "
                         "brevonta writes nothing there.\n");
    EXPECT_EQ(read_file(other + "/theirs.ans"), kOld);
  }

  // The user's own link to their own file: the bulletin, and still theirs.
  Ground g(user);
  ASSERT_TRUE(as_user(user, [&] { return link("mine.ans", "board/usage.ans")(g); }));
  ASSERT_EQ(run_brevonta({g.board + "/board.log", g.board + "/usage.ans"}, kPlain).status, 0);
  struct stat st {};
  ASSERT_EQ(stat((g.board + "/mine.ans").c_str(), &st), 0);
  EXPECT_EQ(read_file(g.board + "/mine.ans"), clear_bulletin());
  EXPECT_EQ(st.st_uid, user.uid);
  EXPECT_EQ(st.st_gid, user.gid);
}

// The user swaps their link between a file of theirs and root's secret as fast as they
// can while root runs again and again: whichever the run finds, root's file is never
// written, and the user's gets the bulletin or stays as it was.
TEST(Rights, RootGainsNothingFromALinkSwappedMeanwhile) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  const auto numbers = unused_numbers(1);
  ASSERT_EQ(numbers.size(), 1u);
  const Id user = throwaway(numbers[0]);
  if (!user_can_run(user)) GTEST_SKIP() << "the scratch folder or the program is closed to others";
  Ground g(user);
  const std::map<std::string, Seen> before = snapshot(g.root);
  const std::string usage = g.board + "/usage.ans";
  {
    Holder swapper(user, [&] {
      const std::string mine = g.board + "/to-mine", secret = g.board + "/to-secret";
      if (fork() != 0) return true;  // the swapping goes on in a grandchild
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      for (;;) {
        if (symlink("mine.ans", mine.c_str()) != 0 || rename(mine.c_str(), usage.c_str()) != 0 ||
            symlink((g.root + "/secret").c_str(), secret.c_str()) != 0 ||
            rename(secret.c_str(), usage.c_str()) != 0)
          _exit(1);
      }
    });
    ASSERT_TRUE(swapper.ready());
    for (int i = 0; i < 40; ++i) {
      const RunResult r = run_brevonta({g.board + "/board.log", usage}, kPlain);
      EXPECT_TRUE(r.status == 0 || r.status == 1) << r.status << r.err;
      const std::string mine = read_file(g.board + "/mine.ans");
      EXPECT_TRUE(mine == kOld || mine == clear_bulletin());
    }
  }
  EXPECT_TRUE(snapshot(g.root) == before);
  EXPECT_FALSE(temporary_left(g.root));
}

// A board user running the program on their own files, with their own link: it works
// as it always did; through a link of theirs to root's file, the kernel says no.
TEST(Rights, BoardUserOnTheirOwnFiles) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to be the user";
  const auto numbers = unused_numbers(1);
  ASSERT_EQ(numbers.size(), 1u);
  const Id user = throwaway(numbers[0]);
  if (!user_can_run(user)) GTEST_SKIP() << "the scratch folder or the program is closed to others";
  Ground g(user);
  ASSERT_TRUE(as_user(user, [&] {
    return symlink("mine.ans", (g.board + "/usage.ans").c_str()) == 0 &&
           symlink((g.root + "/secret").c_str(), (g.board + "/secret.ans").c_str()) == 0;
  }));
  const std::map<std::string, Seen> before = snapshot(g.root);
  RunResult r = run_as(user, {g.board + "/board.log", g.board + "/usage.ans"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(g.board + "/mine.ans"), clear_bulletin());
  r = run_as(user, {g.board + "/board.log", g.board + "/secret.ans"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, wt_message(g.board + "/secret.ans"));
  EXPECT_TRUE(snapshot(g.root) == before);
}

// A runner in the bulletin's group who does not own it: the new bulletin is theirs, but
// in the bulletin's group, so that the board's user can still read it.
TEST(Rights, GroupIsKeptWhereOnlyTheOwnerCannotBe) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to make the runner";
  const auto numbers = unused_numbers(3);
  ASSERT_EQ(numbers.size(), 3u);
  const Id runner{numbers[0], numbers[0], {numbers[0], numbers[2]}};
  if (!user_can_run(runner))
    GTEST_SKIP() << "the scratch folder or the program is closed to others";
  ScratchDir dir;
  chmod(dir.path().c_str(), 0755);
  const std::string board = dir.file("board"), bulletin = board + "/usage.ans";
  mkdir(board.c_str(), 0755);
  write_file(board + "/board.log", "");
  write_file(bulletin, kOld);
  must(chown(board.c_str(), runner.uid, runner.gid));
  must(chown(bulletin.c_str(), numbers[1], numbers[2]));  // another user's, in the shared group
  chmod(bulletin.c_str(), 0660);
  const RunResult r = run_as(runner, {board + "/board.log", bulletin});
  ASSERT_EQ(r.status, 0) << r.err;
  struct stat st {};
  ASSERT_EQ(stat(bulletin.c_str(), &st), 0);
  EXPECT_EQ(read_file(bulletin), clear_bulletin());
  EXPECT_EQ(st.st_uid, runner.uid);
  EXPECT_EQ(st.st_gid, numbers[2]);
  EXPECT_EQ(st.st_mode & 07777, 0660u);
}

// A read-only bulletin in a folder its runner may write: it cannot be opened for
// writing, so it is refused and left as it was. Root still may write it.
TEST(Rights, ReadOnlyBulletinIsRefused) {
  ScratchDir dir;
  chmod(dir.path().c_str(), 0755);
  const std::string board = dir.file("board"), bulletin = board + "/usage.ans";
  mkdir(board.c_str(), 0755);
  write_file(board + "/board.log", "");
  write_file(bulletin, kOld);
  chmod(bulletin.c_str(), 0444);
  struct stat before {};
  RunResult r;
  if (geteuid() == 0) {
    const auto numbers = unused_numbers(1);
    ASSERT_EQ(numbers.size(), 1u);
    const Id user = throwaway(numbers[0]);
    if (!user_can_run(user))
      GTEST_SKIP() << "the scratch folder or the program is closed to others";
    for (const std::string& name : {board, board + "/board.log", bulletin})
      must(chown(name.c_str(), user.uid, user.gid));
    ASSERT_EQ(stat(bulletin.c_str(), &before), 0);
    r = run_as(user, {board + "/board.log", bulletin});
  } else {
    ASSERT_EQ(stat(bulletin.c_str(), &before), 0);
    r = run_brevonta({board + "/board.log", bulletin}, kPlain);
  }
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, wt_message(bulletin));
  struct stat after {};
  ASSERT_EQ(stat(bulletin.c_str(), &after), 0);
  EXPECT_EQ(read_file(bulletin), kOld);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode & 07777, 0444u);
  EXPECT_EQ(list_dir(board), (Names{"board.log", "usage.ans"}));

  if (geteuid() != 0) return;
  must(chown(bulletin.c_str(), 0, 0));
  must(chown(board.c_str(), 0, 0));
  r = run_brevonta({board + "/board.log", bulletin}, kPlain);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(bulletin), clear_bulletin());
  ASSERT_EQ(stat(bulletin.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 07777, 0444u);
}

}  // namespace
