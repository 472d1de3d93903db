// Whose rights a run's files are opened with. Run as root, a run is one user's: no
// name a board user plants (a link, a link of /proc's, a link swapped meanwhile, a
// folder of theirs on the way, a FIFO, a hard link in a sticky folder) makes the run
// read, write, create, chown or chmod anything that user could not, or wait without
// end; folders in no one user's hands and the names of two users are refused; and the
// run, once it is the user's, is theirs wholly. The runner's own rights hold as an open
// for writing would hold them: a read-only bulletin is refused, and its group is kept
// where only its owner cannot be.
//
// The root cases use throwaway users (the fixture Rights): numbers that no account or
// group has, given to files with chown and taken by children with setgroups, setgid and
// setuid; and where a case needs accounts and groups, those are made for one run in a
// mount namespace of its own, over copies of /etc/passwd and /etc/group, and go with it.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/posix/limits.h"
#include "posix/test_fuse.h"
#include "test_util.h"

extern char** environ;

// In CI every rights test runs: one that cannot fails, with the reason.
#define SKIP_OR_FAIL(why)                      \
  do {                                         \
    if (std::getenv("CI") != nullptr) {        \
      GTEST_FAIL() << "cannot run: " << (why); \
    }                                          \
    GTEST_SKIP() << (why);                     \
  } while (0)

namespace {

using Names = std::vector<std::string>;

// The programs the root cases run: copies of the built ones in a folder of their own
// that throwaway users can reach, wherever the checkout is (under a home folder closed
// to others, say). A test build's copy too, whose time limits may be shortened.
class Programs {
 public:
  Programs() {
    chmod(dir_.path().c_str(), 0755);
    copy(BREVONTA_BIN, dir_.file("brevonta"));
    copy(BREVONTA_SHORT_BIN, dir_.file("brevonta-short-limits"));
  }
  std::string real() const { return dir_.file("brevonta"); }
  std::string short_limits() const { return dir_.file("brevonta-short-limits"); }

 private:
  static void copy(const std::string& from, const std::string& to) {
    write_file(to, read_file(from));
    chmod(to.c_str(), 0755);
  }
  ScratchDir dir_;
};

const Programs& programs() {
  static const Programs made;
  return made;
}

const std::string& program() {
  static const std::string path = programs().real();
  return path;
}

RunResult run_root(const std::vector<std::string>& args, const RunOptions& options = {}) {
  return run_program(program(), args, options);
}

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

// The group the kernel shows for a number it cannot map.
gid_t overflow_group() {
  const std::string text = read_file("/proc/sys/kernel/overflowgid");
  return text.empty() ? 65534 : static_cast<gid_t>(std::stoul(text));
}

// What a run as root that becomes the throwaway user |id| is: without an account, in
// the overflow group and no other. A file of theirs that is in their own number's group
// keeps its owner but not that group when replaced; and the /proc entries of a process
// of theirs are the run's only when its groups are the run's too.
Id as_run(const Id& id) {
  return Id{id.uid, overflow_group(), {}};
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

// In a forked child: becomes the built brevonta with |args|, in the C locale and with
// ASan's leak checker off, as every run of these tests has it; never returns.
// |which| is the program (the test build with |env|'s shortened limits, say).
[[noreturn]] void exec_brevonta(std::vector<std::string> args, std::string which = program(),
                                const std::vector<std::string>& env = {}) {
  std::vector<char*> argv{which.data()};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  setenv("LC_ALL", "C", 1);
  setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
  for (const std::string& setting : env) putenv(strdup(setting.c_str()));
  execv(argv[0], argv.data());
  _exit(127);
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
    exec_brevonta(args);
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
    write_file(root + "/root.log", "");
    chmod((root + "/root.log").c_str(), 0600);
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
    return access(probe.path().c_str(), X_OK) == 0 && access(program().c_str(), X_OK) == 0;
  });
}

// Finds the throwaway users of a test: four numbers, of which the first is "the user".
// A test that needs them skips where the tests are not root, or where the user could
// not reach the scratch folder or the program.
class Rights : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) {
      why_ = "needs root";
      return;
    }
    programs();  // copied now, by root, before any child of a user's needs them
    numbers_ = unused_numbers(4);
    if (numbers_.size() != 4) {
      why_ = "no four numbers without an account or a group";
    } else if (!user_can_run(user())) {
      why_ = "the scratch folder or the program is closed to others";
    }
  }
  bool ready() const { return why_.empty(); }
  const std::string& why() const { return why_; }
  unsigned number(int i) const { return numbers_[static_cast<std::size_t>(i)]; }
  Id user() const { return throwaway(number(0)); }

 private:
  std::vector<unsigned> numbers_;
  std::string why_;
};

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
  // The log named on the command line, relative to the scratch folder.
  std::string log = "board/board.log";
};

TEST_F(Rights, RootGainsNothingThroughABoardUsersNames) {
  if (!ready()) SKIP_OR_FAIL(why());
  const Id user = this->user();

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

  // A link of /proc/PID/fd is taken only to a process of root's own: a user's process
  // may reach into a namespace of theirs, where a file system of theirs never answers.
  const std::string others_process =
      "ERROR: file \"DIR/board/usage.ans\" is reached through a folder that others may write; "
      "run as root, brevonta writes nothing there.\n";
  const RootCase cases[] = {
      {"a /proc/PID/fd link to a deleted file, beside a link named as its text",
       [&](const Ground& g) { return proc_trick(g, g.root + "/script"); }, "board/usage.ans", 1, "",
       true, others_process},
      {"the same trick aimed at the log",
       [&](const Ground& g) { return proc_trick(g, g.board + "/board.log"); }, "board/usage.ans", 1,
       "", true, others_process},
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
      {"the sysop's own link in root's folder", nothing, "root/link.ans", 0, "public.ans", false,
       "", "root/root.log"},
      {"root's own file in root's folder", nothing, "root/public.ans", 0, "public.ans", false, "",
       "root/root.log"},
      // A log in the user's hands makes it the user's run: root's files are not theirs.
      {"root's own file, with the user's log", nothing, "root/public.ans", 1, ""},
      {"the sysop's own link, with the user's log", nothing, "root/link.ans", 1, ""},
  };
  for (const auto& c : cases) {
    Ground g(user);
    const std::map<std::string, Seen> before = snapshot(g.root);
    const std::map<std::string, Seen> open_before = snapshot(g.dir.file("open"));
    RunResult r;
    if (c.hold) {
      Holder holder(as_run(user), [&] { return c.plant(g); });
      ASSERT_TRUE(holder.ready()) << c.name;
      r = run_root({g.dir.file(c.log), g.dir.file(c.bulletin)}, kPlain);
    } else {
      ASSERT_TRUE(as_user(user, [&] { return c.plant(g); })) << c.name;
      r = run_root({g.dir.file(c.log), g.dir.file(c.bulletin)}, kPlain);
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
    const unsigned two[] = {number(0), number(1)};
    Ground g(user);
    const std::string other = g.dir.file("other");
    mkdir(other.c_str(), 0755);
    write_file(other + "/theirs.ans", kOld);
    must(chown(other.c_str(), two[1], two[1]));
    must(chown((other + "/theirs.ans").c_str(), two[1], two[1]));
    ASSERT_TRUE(as_user(user, [&] { return link("../other/theirs.ans", "board/usage.ans")(g); }));
    const RunResult r = run_root({g.board + "/board.log", g.board + "/usage.ans"}, kPlain);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ERROR: file \"" + g.board +
                         "/usage.ans\" is reached through the names of two users; run as root, "
                         "brevonta writes nothing there.\n");
    EXPECT_EQ(read_file(other + "/theirs.ans"), kOld);
  }

  // The user's own link to their own file: the bulletin, and still theirs.
  Ground g(user);
  ASSERT_TRUE(as_user(user, [&] { return link("mine.ans", "board/usage.ans")(g); }));
  ASSERT_EQ(run_root({g.board + "/board.log", g.board + "/usage.ans"}, kPlain).status, 0);
  struct stat st {};
  ASSERT_EQ(stat((g.board + "/mine.ans").c_str(), &st), 0);
  EXPECT_EQ(read_file(g.board + "/mine.ans"), clear_bulletin());
  EXPECT_EQ(st.st_uid, user.uid);
  EXPECT_EQ(st.st_gid, as_run(user).gid);
}

// The user swaps their link between a file of theirs and root's secret as fast as they
// can while root runs again and again: whichever the run finds, root's file is never
// written, and the user's gets the bulletin or stays as it was.
TEST_F(Rights, RootGainsNothingFromALinkSwappedMeanwhile) {
  if (!ready()) SKIP_OR_FAIL(why());
  const Id user = this->user();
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
      const RunResult r = run_root({g.board + "/board.log", usage}, kPlain);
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
TEST_F(Rights, BoardUserOnTheirOwnFiles) {
  if (!ready()) SKIP_OR_FAIL(why());
  const Id user = this->user();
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

// What killed runs left beside the bulletin is cleared by the user the run is there, of
// that user's alone: a root run that becomes the board's user clears the user's, and
// leaves root's and another user's; a root run on root's own way leaves the user's.
TEST_F(Rights, ARunClearsOnlyItsOwnUsersLeftovers) {
  if (!ready()) GTEST_SKIP() << why();
  const Id user = this->user();
  Ground g(user);
  const auto plant = [](const std::string& path, uid_t owner) {
    write_file(path, "a killed run's\n");
    must(chown(path.c_str(), owner, owner));
    // Written an hour before this run, as a killed run's of last night was.
    const struct timespec earlier[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
    must(utimensat(AT_FDCWD, path.c_str(), earlier, 0));
  };
  plant(g.board + "/.brevonta-USERSs", user.uid);
  plant(g.board + "/.brevonta-ROOTSs", 0);
  plant(g.board + "/.brevonta-OTHERS", number(1));
  plant(g.root + "/.brevonta-USERSs", user.uid);
  const std::string log = g.root + "/root.log";
  RunResult r = run_brevonta({log, g.board + "/mine.ans"}, kPlain);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(list_dir(g.board), (std::vector<std::string>{".brevonta-OTHERS", ".brevonta-ROOTSs",
                                                         "board.log", "mine.ans"}));
  r = run_brevonta({log, g.root + "/public.ans"}, kPlain);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(snapshot(g.root).count(".brevonta-USERSs"));
}

// A runner in the bulletin's group who does not own it: the new bulletin is theirs, but
// in the bulletin's group, so that the board's user can still read it.
TEST_F(Rights, GroupIsKeptWhereOnlyTheOwnerCannotBe) {
  if (!ready()) SKIP_OR_FAIL(why());
  const unsigned numbers[] = {number(0), number(1), number(2)};
  const Id runner{numbers[0], numbers[0], {numbers[0], numbers[2]}};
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
TEST_F(Rights, ReadOnlyBulletinIsRefused) {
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
    if (!ready()) SKIP_OR_FAIL(why());
    const Id user = this->user();
    for (const std::string& name : {board, board + "/board.log", bulletin})
      must(chown(name.c_str(), user.uid, user.gid));
    ASSERT_EQ(stat(bulletin.c_str(), &before), 0);
    // Root on the user's names is the user, with no right of root's left to override it.
    r = run_root({board + "/board.log", bulletin}, kPlain);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, wt_message(bulletin));
    r = run_as(user, {board + "/board.log", bulletin});
  } else {
    ASSERT_EQ(stat(bulletin.c_str(), &before), 0);
    r = run_root({board + "/board.log", bulletin}, kPlain);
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
  r = run_root({board + "/board.log", bulletin}, kPlain);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(bulletin), clear_bulletin());
  ASSERT_EQ(stat(bulletin.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 07777, 0444u);
}

// A log with a call on the window's first day: its bulletin is not the clear one.
std::string busy_log() {
  return "10:00  ----- " + window_key() + " -----\r\n10:20  * Messages dumped: 1\r\n";
}

std::string rt_message(const std::string& name) {
  return "ERROR: file \"" + name + "\" doesn't feel like being opened for \"rt\" at the moment.\n";
}

std::string refusal(const std::string& name, const std::string& why, bool log = false) {
  return "ERROR: file \"" + name + "\" " + why + "; run as root, brevonta " +
         (log ? "reads" : "writes") + " nothing there.\n";
}

// Whether this system lets the tests make a namespace of |kind| ("--uts", "-m").
bool can_unshare(const char* kind) {
  return run_program("/usr/bin/unshare", {kind, "/bin/true"}, kPlain).status == 0;
}

// Runs the built brevonta as root in a mount namespace of its own whose /etc/passwd
// and /etc/group are the system's with |accounts| and |groups| added: the accounts
// exist for that run alone.
RunResult run_with_accounts(const std::string& accounts, const std::string& groups,
                            const std::vector<std::string>& args) {
  const ScratchDir aside;
  chmod(aside.path().c_str(), 0755);
  write_file(aside.file("passwd"), read_file("/etc/passwd") + accounts);
  write_file(aside.file("group"), read_file("/etc/group") + groups);
  chmod(aside.file("passwd").c_str(), 0644);
  chmod(aside.file("group").c_str(), 0644);
  std::vector<std::string> command{
      "-m",
      "/bin/sh",
      "-c",
      "mount --bind \"$1\" /etc/passwd && mount --bind \"$2\" /etc/group && shift 2 && exec "
      "\"$@\"",
      "sh",
      aside.file("passwd"),
      aside.file("group"),
      program()};
  command.insert(command.end(), args.begin(), args.end());
  return run_program("/usr/bin/unshare", command, kPlain);
}

// A run of the built brevonta as root that goes on while the test looks at it: its
// standard error goes to a file, read when it has ended.
class Running {
 public:
  explicit Running(const std::vector<std::string>& args, const std::string& which = program(),
                   const std::vector<std::string>& env = {}) {
    err_ = aside_.file("err");
    pid_ = fork();
    if (pid_ == 0) {
      const int null = open("/dev/null", O_RDWR);
      const int err = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(null, 0);
      dup2(null, 1);
      dup2(err, 2);
      exec_brevonta(args, which, env);
    }
  }
  ~Running() {
    if (pid_ > 0 && status_ < 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  // Its exit status, once it has ended.
  int wait() {
    int st = 0;
    if (status_ < 0 && waitpid(pid_, &st, 0) == pid_) status_ = exit_status(st);
    return status_;
  }
  // Whether it has ended within |seconds| (its status is then wait()'s).
  bool ends_within(double seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (status_ < 0) {
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = exit_status(st);
        break;
      }
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  std::string err() const { return read_file(err_); }

 private:
  ScratchDir aside_;
  std::string err_;
  pid_t pid_ = -1;
  int status_ = -1;
};

// The line of /proc/PID/status that begins with |field| ("Uid:"), without the field.
std::string status_line(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field, 0) == 0) {
      const std::size_t from = line.find_first_not_of(" \t", field.size());
      return from == std::string::npos ? "" : line.substr(from);
    }
  }
  return "?";
}

// A FIFO that the test holds open at both ends and has filled: a writer that opens it
// finds a reader, and blocks at its first byte until the test reads.
class FilledFifo {
 public:
  explicit FilledFifo(const std::string& path) {
    must(mkfifo(path.c_str(), 0666));
    must(chmod(path.c_str(), 0666));  // whatever the umask: any user's run may write it
    reader_ = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    writer_ = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (reader_ < 0 || writer_ < 0) throw std::runtime_error("the FIFO could not be opened");
    const std::string filler(4096, 'x');
    while (write(writer_, filler.data(), filler.size()) > 0) filled_ += filler.size();
  }
  ~FilledFifo() {
    close(reader_);
    close(writer_);
  }
  // Reads everything until the other writer has gone: what came after the filler.
  std::string drain() {
    close(writer_);
    writer_ = -1;
    const int flags = fcntl(reader_, F_GETFL);
    fcntl(reader_, F_SETFL, flags & ~O_NONBLOCK);
    std::string all;
    char buf[4096];
    for (ssize_t n; (n = read(reader_, buf, sizeof buf)) > 0;) all.append(buf, n);
    return all.size() >= filled_ ? all.substr(filled_) : "";
  }

 private:
  int reader_ = -1, writer_ = -1;
  std::size_t filled_ = 0;
};

// The process of a run as root that does the user's part: the child that the run
// makes as it becomes the user, once there is one (up to 20 seconds), else the run.
pid_t users_part(pid_t run) {
  const std::string children =
      "/proc/" + std::to_string(run) + "/task/" + std::to_string(run) + "/children";
  for (int i = 0; i < 2000; ++i) {
    std::istringstream in(read_file(children));
    pid_t child = 0;
    if (in >> child) return child;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return run;
}

// Waits, up to 20 seconds, until |pid| runs as |uid| and sleeps (in a write that waits).
bool wait_until_asleep_as(pid_t pid, uid_t uid) {
  const std::string wanted = std::to_string(uid);
  for (int i = 0; i < 2000; ++i) {
    const std::string uids = status_line(pid, "Uid:");
    if (uids.rfind(wanted, 0) == 0 && status_line(pid, "State:").rfind("S", 0) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Case 1. The user holds /proc/sys/kernel/domainname open and links the bulletin to its
// descriptor: root's run refuses it, as it refuses any link of a user's process. In a
// UTS namespace of its own, so that the host's own name is never at stake.
TEST_F(Rights, KernelSettingsAreNotWrittenThroughALinkOfProcs) {
  if (!ready()) SKIP_OR_FAIL(why());
  if (!can_unshare("--uts")) SKIP_OR_FAIL("no UTS namespace may be made here");
  Ground g(user());
  const std::string host_name = read_file("/proc/sys/kernel/domainname");
  Holder holder(user(), [&] {
    const int fd = open("/proc/sys/kernel/domainname", O_PATH | O_CLOEXEC);
    if (fd < 0) return false;
    const std::string proc = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(fd);
    return symlink(proc.c_str(), (g.board + "/usage.ans").c_str()) == 0;
  });
  ASSERT_TRUE(holder.ready());
  const ScratchDir aside;
  const std::string seen = aside.file("domainname");
  const RunResult r =
      run_program("/usr/bin/unshare",
                  {"--uts", "/bin/sh", "-c",
                   "\"$1\" \"$2\" \"$3\"; s=$?; cat /proc/sys/kernel/domainname > \"$4\"; exit $s",
                   "sh", program(), g.board + "/board.log", g.board + "/usage.ans", seen},
                  kPlain);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            refusal(g.board + "/usage.ans", "is reached through a folder that others may write"));
  EXPECT_EQ(read_file(seen), host_name);
  EXPECT_EQ(read_file("/proc/sys/kernel/domainname"), host_name);
}

// Case 2. The user's log is a link to a root-only log (0600 in a 0700 folder): it is
// opened with the user's rights, so it cannot be, and a name that does not exist there
// gives the same answer. The sysop's own root-only log, named by root, works, and the
// bulletin in the user's folder stays theirs.
TEST_F(Rights, ALogInTheUsersHandsIsOpenedWithTheirRights) {
  if (!ready()) SKIP_OR_FAIL(why());
  Ground g(user());
  const std::string closed = g.dir.file("closed");
  mkdir(closed.c_str(), 0700);
  write_file(closed + "/secret.log", busy_log());
  chmod((closed + "/secret.log").c_str(), 0600);
  ASSERT_TRUE(as_user(user(), [&] {
    return unlink((g.board + "/board.log").c_str()) == 0 &&
           symlink((closed + "/secret.log").c_str(), (g.board + "/board.log").c_str()) == 0 &&
           symlink((closed + "/none.log").c_str(), (g.board + "/none.log").c_str()) == 0;
  }));
  const std::string bulletin = g.board + "/mine.ans";
  RunResult r = run_root({g.board + "/board.log", bulletin}, kPlain);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, rt_message(g.board + "/board.log"));
  const RunResult none = run_root({g.board + "/none.log", bulletin}, kPlain);
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, rt_message(g.board + "/none.log"));
  EXPECT_EQ(read_file(bulletin), kOld);

  // Root's own: the log read as root, the bulletin written as its owner, and still theirs.
  struct stat before {};
  ASSERT_EQ(stat(bulletin.c_str(), &before), 0);
  r = run_root({closed + "/secret.log", bulletin}, kPlain);
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string made = read_file(bulletin);
  EXPECT_NE(made, clear_bulletin());
  EXPECT_EQ(made.size(), clear_bulletin().size());
  struct stat after {};
  ASSERT_EQ(stat(bulletin.c_str(), &after), 0);
  EXPECT_EQ(after.st_uid, user().uid);
  EXPECT_EQ(after.st_gid, as_run(user()).gid);
  EXPECT_EQ(after.st_mode & 07777, before.st_mode & 07777);
  EXPECT_FALSE(temporary_left(g.board));
}

// Case 3. Nothing of the user's makes a run as root wait without end: a FIFO as the log
// and a link to /dev/zero are refused at once (under timeout, so that a run that waits
// shows as a failure, not as a test that hangs). A pipe from a root shell still works.
TEST_F(Rights, NothingOfTheUsersMakesARootRunWaitForEver) {
  if (!ready()) SKIP_OR_FAIL(why());
  Ground g(user());
  ASSERT_TRUE(as_user(user(), [&] {
    return mkfifo((g.board + "/fifo.log").c_str(), 0600) == 0 &&
           symlink("/dev/zero", (g.board + "/zero.log").c_str()) == 0;
  }));
  for (const char* name : {"fifo.log", "zero.log"}) {
    const std::string log = g.board + "/" + name;
    const RunResult r =
        run_program("/usr/bin/timeout", {"20", program(), log, g.board + "/mine.ans"}, kPlain);
    EXPECT_EQ(r.status, 1) << name;
    EXPECT_EQ(r.err, rt_message(log)) << name;
    EXPECT_EQ(read_file(g.board + "/mine.ans"), kOld) << name;
  }

  // A FIFO and a device node of the user's that root put in root's own folder: refused
  // as well. Root's own FIFO there is waited for, as it always was.
  const std::string fifo = g.root + "/bbbs.fifo", device = g.root + "/null.log";
  must(mkfifo(fifo.c_str(), 0600));
  Names logs{fifo};
  // (Where this test may make no device node, the FIFO alone.)
  if (mknod(device.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0) logs.push_back(device);
  for (const std::string& log : logs) {
    must(chown(log.c_str(), user().uid, user().gid));
    const RunResult r =
        run_program("/usr/bin/timeout", {"20", program(), log, g.root + "/public.ans"}, kPlain);
    EXPECT_EQ(r.status, 1) << log;
    EXPECT_EQ(r.err, rt_message(log)) << log;
    EXPECT_EQ(read_file(g.root + "/public.ans"), kOld) << log;
  }
  must(chown(fifo.c_str(), 0, 0));
  std::thread writer([&] {
    // Writes once the run has opened the FIFO, or gives up with the run's timeout.
    for (int i = 0; i < 2500; ++i) {
      const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) {
        const std::string text = busy_log();
        EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        close(fd);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  const RunResult waited =
      run_program("/usr/bin/timeout", {"20", program(), fifo, g.root + "/public.ans"}, kPlain);
  writer.join();
  EXPECT_EQ(waited.status, 0) << waited.err;
  EXPECT_NE(read_file(g.root + "/public.ans"), kOld);

  // zcat old.gz | brevonta /dev/stdin usage.ans, from a root shell.
  write_file(g.dir.file("root/busy.log"), busy_log());
  const std::string cmd = "cat '" + g.dir.file("root/busy.log") + "' | exec '" + program() +
                          "' /dev/stdin '" + g.board + "/mine.ans'";
  const RunResult piped = run_program("/bin/sh", {"-c", cmd}, kPlain);
  EXPECT_EQ(piped.status, 0) << piped.err;
  EXPECT_NE(read_file(g.board + "/mine.ans"), kOld);
  EXPECT_NE(read_file(g.board + "/mine.ans"), clear_bulletin());
}

// A number below 1000 that a group has and no account (27, sudo, on Debian), or 0.
uid_t group_without_account() {
  for (uid_t n = 1; n < 1000; ++n) {
    if (getgrgid(n) != nullptr && getpwuid(n) == nullptr && n != overflow_group()) return n;
  }
  return 0;
}

// Cases 3 and 7. A run as root on the user's names becomes the user wholly before it
// opens any of them: seen from outside while it waits on a FIFO bulletin that the test
// has filled, it is the user in every id, with no capability, and no way to gain one. A
// number without an account is in the kernel's overflow group and no other: not in the
// group of the name that brought it in, nor in a real group that has its number (27,
// sudo). Once the test reads, the bulletin comes whole.
TEST_F(Rights, ARootRunOnTheUsersNamesBecomesTheUserWholly) {
  if (!ready()) SKIP_OR_FAIL(why());
  std::vector<Id> users{user()};
  if (const uid_t n = group_without_account(); n != 0) users.push_back(Id{n, n, {n}});
  const std::string o = std::to_string(overflow_group());
  for (const Id& id : users) {
    Ground g(id);
    // The folder's group is root's: the run takes the overflow group, not the group of
    // the name that brought the user in.
    must(chown(g.board.c_str(), id.uid, 0));
    FilledFifo fifo(g.board + "/usage.fifo");
    Running run({g.dir.file("root/root.log"), g.board + "/usage.fifo"});
    const pid_t part = users_part(run.pid());
    ASSERT_TRUE(wait_until_asleep_as(part, id.uid)) << id.uid;
    const std::string u = std::to_string(id.uid);
    EXPECT_EQ(status_line(part, "Uid:"), u + "\t" + u + "\t" + u + "\t" + u);
    EXPECT_EQ(status_line(part, "Gid:"), o + "\t" + o + "\t" + o + "\t" + o) << id.uid;
    EXPECT_EQ(status_line(part, "Groups:"), "");
    for (const char* set : {"CapInh:", "CapPrm:", "CapEff:", "CapAmb:"})
      EXPECT_EQ(status_line(part, set), "0000000000000000") << set;
    EXPECT_EQ(status_line(part, "NoNewPrivs:"), "1");
    EXPECT_EQ(fifo.drain(), clear_bulletin());
    EXPECT_EQ(run.wait(), 0) << run.err();

    // A new bulletin made there is in the overflow group.
    const RunResult r = run_root({g.dir.file("root/root.log"), g.board + "/new.ans"}, kPlain);
    ASSERT_EQ(r.status, 0) << r.err;
    struct stat st {};
    ASSERT_EQ(stat((g.board + "/new.ans").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, id.uid);
    EXPECT_EQ(st.st_gid, overflow_group()) << id.uid;
  }
}

// Once a run as root is the user's, a parent that stays root watches it: the run still
// works, and a signal that ends it, sent to the run by root, ends the user's part as it
// always ended the run, with nothing left behind, and the run by the same signal.
TEST_F(Rights, ARootRunThatIsTheUsersIsWatchedByRoot) {
  if (!ready()) SKIP_OR_FAIL(why());
  Ground g(user());
  const std::string fifo = g.root + "/bbbs.fifo", bulletin = g.board + "/mine.ans";
  must(mkfifo(fifo.c_str(), 0600));
  for (const bool ended_by_signal : {true, false}) {
    // Root's own FIFO log, which the run reads as the user, and which the test feeds.
    const int feed = open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(feed, 0);
    const std::string text = busy_log();
    ASSERT_EQ(write(feed, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    Running run({fifo, bulletin});
    const pid_t part = users_part(run.pid());
    ASSERT_NE(part, run.pid());
    ASSERT_TRUE(wait_until_asleep_as(part, user().uid));
    EXPECT_EQ(status_line(run.pid(), "Uid:"), "0\t0\t0\t0");
    if (ended_by_signal) {
      kill(run.pid(), SIGTERM);
      EXPECT_EQ(run.wait(), 128 + SIGTERM) << run.err();
      EXPECT_EQ(run.err(), "");
      EXPECT_EQ(read_file(bulletin), kOld);
    } else {
      close(feed);
      EXPECT_EQ(run.wait(), 0) << run.err();
      EXPECT_NE(read_file(bulletin), kOld);
      EXPECT_NE(read_file(bulletin), clear_bulletin());
    }
    EXPECT_TRUE(kill(part, 0) != 0 && errno == ESRCH);
    EXPECT_FALSE(temporary_left(g.board));
    if (ended_by_signal) close(feed);
  }
}

// Case 3. A FIFO bulletin that the user holds open and has filled: a run that started
// as root gives it up after 30 seconds without progress, with the "wt" message.
// (The test build's limit: a second. The program's own is checked as a constant.)
TEST_F(Rights, AStalledBulletinOfARootRunIsGivenUp) {
  if (!ready()) SKIP_OR_FAIL(why());
  static_assert(kBulletinStallMs == 30 * 1000);
  Ground g(user());
  FilledFifo fifo(g.board + "/usage.fifo");
  Running run({g.dir.file("root/root.log"), g.board + "/usage.fifo"}, programs().short_limits(),
              {"BREVONTA_TEST_STALL_MS=1000"});
  EXPECT_EQ(run.wait(), 1);
  EXPECT_EQ(run.err(), wt_message(g.board + "/usage.fifo"));
}

// Case 4. A hard link to root's file in a sticky folder that others may write: whoever
// made that name, the file's owner is not its owner. Refused as the bulletin and as the
// log. (Root makes the link here; with fs.protected_hardlinks=0 any user can.)
TEST_F(Rights, AHardLinkInAStickyFolderIsRefused) {
  if (!ready()) SKIP_OR_FAIL(why());
  Ground g(user());
  const std::string linked = g.dir.file("sticky/usage.ans");
  must(link((g.root + "/public.ans").c_str(), linked.c_str()));
  const std::map<std::string, Seen> before = snapshot(g.root);
  RunResult r = run_root({g.dir.file("root/root.log"), linked}, kPlain);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, refusal(linked, "has more than one link in a folder that others may write"));
  r = run_root({linked, g.board + "/mine.ans"}, kPlain);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            refusal(linked, "has more than one link in a folder that others may write", true));
  EXPECT_TRUE(snapshot(g.root) == before);
  EXPECT_EQ(read_file(g.board + "/mine.ans"), kOld);
}

// Case 5. Root's folder with an ACL that lets the user write it: its group bits show
// the ACL's mask, and root's run refuses it, whatever the group.
TEST_F(Rights, AFolderOfRootsThatAnAclLetsAUserWriteIsRefused) {
  if (!ready()) SKIP_OR_FAIL(why());
  if (access("/usr/bin/setfacl", X_OK) != 0) SKIP_OR_FAIL("needs setfacl");
  Ground g(user());
  const std::string folder = g.dir.file("acl");
  mkdir(folder.c_str(), 0755);
  write_file(folder + "/usage.ans", kOld);
  const RunResult set = run_program(
      "/usr/bin/setfacl", {"-m", "u:" + std::to_string(user().uid) + ":rwx", folder}, kPlain);
  if (set.status != 0) SKIP_OR_FAIL("this file system keeps no ACL: " + set.err);
  const RunResult r = run_root({g.dir.file("root/root.log"), folder + "/usage.ans"}, kPlain);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            refusal(folder + "/usage.ans", "is reached through a folder that others may write"));
  EXPECT_EQ(read_file(folder + "/usage.ans"), kOld);
  EXPECT_EQ(list_dir(folder), (Names{"usage.ans"}));

  // So is the user's own folder, in a group of theirs alone, once an ACL lets another
  // user write it.
  ASSERT_EQ(run_program("/usr/bin/setfacl",
                        {"-m", "u:" + std::to_string(number(1)) + ":rwx", g.board}, kPlain)
                .status,
            0);
  const RunResult theirs = run_root({g.dir.file("root/root.log"), g.board + "/mine.ans"}, kPlain);
  EXPECT_EQ(theirs.status, 1);
  EXPECT_EQ(theirs.err,
            refusal(g.board + "/mine.ans", "is reached through a folder that others may write"));
  EXPECT_EQ(read_file(g.board + "/mine.ans"), kOld);
}

// Case 6. A folder of user A's that a group holding user B may write is in no one
// user's hands: refused. The same folder whose group holds A alone is A's. The accounts
// and the group exist in the run's own mount namespace only.
TEST_F(Rights, AFolderThatAGroupOfSeveralMayWriteIsRefused) {
  if (!ready()) SKIP_OR_FAIL(why());
  if (!can_unshare("-m")) SKIP_OR_FAIL("no mount namespace may be made here");
  const unsigned a = number(0), b = number(1), team = number(2);
  Ground g(user());
  const std::string shared = g.dir.file("shared");
  mkdir(shared.c_str(), 0775);
  chmod(shared.c_str(), 0775);
  write_file(shared + "/usage.ans", kOld);
  must(chown(shared.c_str(), a, team));
  must(chown((shared + "/usage.ans").c_str(), a, team));
  const std::string accounts = "brevonta-a:x:" + std::to_string(a) + ":" + std::to_string(a) +
                               "::/nonexistent:/bin/false\nbrevonta-b:x:" + std::to_string(b) +
                               ":" + std::to_string(b) + "::/nonexistent:/bin/false\n";
  const std::string log = g.dir.file("root/root.log"), bulletin = shared + "/usage.ans";
  RunResult r = run_with_accounts(
      accounts, "brevonta-team:x:" + std::to_string(team) + ":brevonta-a,brevonta-b\n",
      {log, bulletin});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, refusal(bulletin, "is reached through a folder that others may write"));
  EXPECT_EQ(read_file(bulletin), kOld);

  // A group that holds B alone lets B write A's folder: refused too.
  r = run_with_accounts(accounts, "brevonta-team:x:" + std::to_string(team) + ":brevonta-b\n",
                        {log, bulletin});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(read_file(bulletin), kOld);

  // A's alone: A's folder, and A's run.
  r = run_with_accounts(accounts, "brevonta-team:x:" + std::to_string(team) + ":brevonta-a\n",
                        {log, bulletin});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(bulletin), clear_bulletin());
  struct stat st {};
  ASSERT_EQ(stat(bulletin.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, a);
  EXPECT_EQ(st.st_gid, team);
}

// A folder of the user's that its group may write, where that group has no entry: who
// is in it cannot be told, so someone else may be. Refused, as for a group of several.
TEST_F(Rights, AFolderWhoseGroupHasNoEntryIsRefused) {
  if (!ready()) SKIP_OR_FAIL(why());
  Ground g(user());
  ASSERT_EQ(getgrgid(number(2)), nullptr);
  must(chown(g.board.c_str(), user().uid, number(2)));
  must(chmod(g.board.c_str(), 0775));
  const std::string bulletin = g.board + "/mine.ans";
  const RunResult r = run_root({g.dir.file("root/root.log"), bulletin}, kPlain);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, refusal(bulletin, "is reached through a folder that others may write"));
  EXPECT_EQ(read_file(bulletin), kOld);
  EXPECT_FALSE(temporary_left(g.board));
}

// Case 7. Where the owner of the old bulletin cannot be kept, neither are its setuid,
// setgid and sticky bits: a run as root on the user's folder, replacing another's file
// of mode 06777 there, leaves a plain 0777 file of the user's.
TEST_F(Rights, SetIdBitsGoWhereTheOwnerCannotBeKept) {
  if (!ready()) SKIP_OR_FAIL(why());
  Ground g(user());
  const std::string bulletin = g.board + "/theirs.ans";
  write_file(bulletin, kOld);
  must(chown(bulletin.c_str(), number(1), number(1)));
  must(chmod(bulletin.c_str(), 06777));
  // The write itself strips them too, afterwards: the trace shows the mode first given.
  const bool traced = access("/usr/bin/strace", X_OK) == 0;
  const ScratchDir aside;
  const std::string trace = aside.file("trace");
  const RunResult r = traced ? run_program("/usr/bin/strace",
                                           {"-f", "-qq", "-o", trace, "-e", "trace=fchmod",
                                            program(), g.dir.file("root/root.log"), bulletin},
                                           kPlain)
                             : run_root({g.dir.file("root/root.log"), bulletin}, kPlain);
  ASSERT_EQ(r.status, 0) << r.err;
  struct stat st {};
  ASSERT_EQ(stat(bulletin.c_str(), &st), 0);
  EXPECT_EQ(read_file(bulletin), clear_bulletin());
  EXPECT_EQ(st.st_uid, user().uid);
  EXPECT_EQ(st.st_mode & 07777, 0777u);
  if (traced) {
    const std::string calls = read_file(trace);
    EXPECT_NE(calls.find("fchmod("), std::string::npos) << calls;
    EXPECT_EQ(calls.find("6777"), std::string::npos) << calls;
    EXPECT_EQ(calls.find("4777"), std::string::npos) << calls;
    EXPECT_EQ(calls.find("2777"), std::string::npos) << calls;
  }
}

// A sticky folder of the user's (open to all, or to a group), reached from root's way:
// the user may rename or remove any name in it, so every night's run is theirs alike,
// the first that makes the bulletin and the ones after that replace it.
TEST_F(Rights, AUsersOwnStickyFolderMakesEveryNightTheirs) {
  if (!ready()) SKIP_OR_FAIL(why());
  Ground g(user());
  for (const mode_t mode : {01777, 01770}) {
    const std::string folder = g.dir.file(mode == 01777 ? "public" : "shared");
    mkdir(folder.c_str(), 0700);
    must(chown(folder.c_str(), user().uid, number(2)));
    must(chmod(folder.c_str(), mode));
    const std::string bulletin = folder + "/usage.ans";
    for (int night = 1; night <= 2; ++night) {
      const RunResult r = run_root({g.dir.file("root/root.log"), bulletin}, kPlain);
      EXPECT_EQ(r.status, 0) << std::oct << mode << " night " << night << ": " << r.err;
      struct stat st {};
      ASSERT_EQ(stat(bulletin.c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, user().uid) << std::oct << mode << " night " << night;
      EXPECT_EQ(read_file(bulletin), clear_bulletin());
      EXPECT_FALSE(temporary_left(folder));
    }
  }
}

// The log in the user's hands and the bulletin in another's: whose run would it be?
// Refused before either is opened.
TEST_F(Rights, TheLogAndTheBulletinOfTwoUsersAreRefused) {
  if (!ready()) SKIP_OR_FAIL(why());
  Ground g(user());
  const std::string other = g.dir.file("other");
  mkdir(other.c_str(), 0755);
  write_file(other + "/theirs.ans", kOld);
  must(chown(other.c_str(), number(1), number(1)));
  must(chown((other + "/theirs.ans").c_str(), number(1), number(1)));
  const RunResult r = run_root({g.board + "/board.log", other + "/theirs.ans"}, kPlain);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, refusal(other + "/theirs.ans", "is in another user's hands than the log"));
  EXPECT_EQ(read_file(other + "/theirs.ans"), kOld);
}

// The runs that must still work: root on a board whose names are all the user's (the
// bulletin stays theirs), and a user's own FIFO as their own run's log, waited for.
TEST_F(Rights, RootOnABoardThatIsAllTheUsers) {
  if (!ready()) SKIP_OR_FAIL(why());
  Ground g(user());
  write_file(g.board + "/board.log", busy_log());
  const RunResult r = run_root({g.board + "/board.log", g.board + "/mine.ans"}, kPlain);
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string made = read_file(g.board + "/mine.ans");
  EXPECT_NE(made, kOld);
  EXPECT_NE(made, clear_bulletin());
  struct stat st {};
  ASSERT_EQ(stat((g.board + "/mine.ans").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, user().uid);
  EXPECT_EQ(st.st_gid, as_run(user()).gid);
  EXPECT_FALSE(temporary_left(g.board));

  // /dev/stdout of a root shell is on root's way: opened as root, though the run is the
  // user's, and written once the log is read.
  const ScratchDir aside;
  RunOptions to_file = kPlain;
  to_file.stdout_file = aside.file("out");
  const RunResult out = run_root({g.board + "/board.log", "/dev/stdout"}, to_file);
  EXPECT_EQ(out.status, 0) << out.err;
  // It is standard output: the bulletin alone, no banner, no mark.
  EXPECT_EQ(read_file(aside.file("out")), made);
  // ... and so is a pipe of the root shell's (brevonta LOG /dev/stdout | md5sum).
  const RunResult piped = run_root({g.board + "/board.log", "/dev/stdout"}, kPlain);
  EXPECT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(piped.out, made);

  // The user's own run on their own FIFO log waits for its writer, as it always has.
  ASSERT_TRUE(as_user(user(), [&] { return mkfifo((g.board + "/fifo.log").c_str(), 0600) == 0; }));
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    write_file(g.board + "/fifo.log", busy_log());
  });
  const RunResult own = run_as(user(), {g.board + "/fifo.log", g.board + "/mine.ans"});
  writer.join();
  EXPECT_EQ(own.status, 0) << own.err;
  EXPECT_EQ(read_file(g.board + "/mine.ans"), made);
}

// A descriptor of a root shell's (brevonta LOG /dev/fd/5 5>out) is on root's way too,
// with the log in the user's hands: it is opened with root's rights, before the run
// becomes the user. Run a few times, since a run that opened it later lost the file or
// not as the two went.
TEST_F(Rights, ARootShellsDescriptorIsTheBulletinOfAUsersLog) {
  if (!ready()) SKIP_OR_FAIL(why());
  Ground g(user());
  write_file(g.board + "/board.log", busy_log());
  const RunResult own = run_root({g.board + "/board.log", g.board + "/mine.ans"}, kPlain);
  ASSERT_EQ(own.status, 0) << own.err;
  const std::string made = read_file(g.board + "/mine.ans");
  const ScratchDir aside;
  const std::string out = aside.file("out");
  for (int round = 0; round < 20; ++round) {
    const RunResult r = run_program("/bin/sh",
                                    {"-c", "exec \"$1\" \"$2\" /dev/fd/5 5>\"$3\"", "sh", program(),
                                     g.board + "/board.log", out},
                                    kPlain);
    EXPECT_EQ(r.status, 0) << "round " << round << ": " << r.err;
    EXPECT_EQ(read_file(out), made) << "round " << round;
  }
}

// Whether a process of |program| (a copy of this suite's own) is still there.
bool any_process_of(const std::string& program) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string cmdline = read_file(entry.path().string() + "/cmdline");
    if (cmdline.find(program) != std::string::npos) return true;
  }
  return false;
}

const std::vector<std::string> kShortDeadline{"BREVONTA_TEST_DEADLINE_MS=1000"};
// Deadline, grace and the wait for a killed child, and then some: a run that has not
// ended by then is held.
constexpr double kHeldAfter = 1 + 5 + 3 + 6;

// Case 1 of the third round. A user's own FUSE file system (mounted as fusermount
// does, in their name, without allow_other), whose daemon stops answering: named as
// the log, or held open by a process of theirs and named through /proc/PID/fd, it
// holds neither the root run nor its child. The run refuses it before it asks the
// file system anything. (The test build's deadline: a second.)
TEST_F(Rights, AUsersFileSystemHoldsNoRootRun) {
  if (!ready()) SKIP_OR_FAIL(why());
  if (const std::string no = why_no_fuse(); !no.empty()) SKIP_OR_FAIL(no);
  Ground g(user());
  const Id theirs = as_run(user());
  const std::string mnt = g.board + "/mnt";
  ASSERT_TRUE(as_user(user(), [&] { return mkdir(mnt.c_str(), 0755) == 0; }));
  // The file system goes first, and with it whatever waits on it (the holder's close).
  std::optional<Holder> holder;
  std::optional<TestFuse> fuse;
  fuse.emplace(mnt, theirs.uid, theirs.gid, false, theirs.uid);
  ASSERT_TRUE(fuse->ok()) << fuse->why();
  holder.emplace(theirs, [&] {
    const int fd = open((mnt + "/f").c_str(), O_RDONLY);
    const std::string proc = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(fd);
    return fd >= 0 && symlink(proc.c_str(), (g.board + "/held.log").c_str()) == 0;
  });
  ASSERT_TRUE(holder->ready());
  fuse->silent();
  for (const std::string& log : {mnt + "/bbbs.log", g.board + "/held.log"}) {
    Running run({log, g.board + "/mine.ans"}, programs().short_limits(), kShortDeadline);
    const bool ended = run.ends_within(kHeldAfter);
    if (!ended) fuse.reset();  // lets go of whatever waits on it
    ASSERT_TRUE(ended) << log;
    EXPECT_EQ(run.wait(), 1) << log;
    EXPECT_EQ(run.err(), refusal(log, "is reached through a folder that others may write", true));
    EXPECT_EQ(read_file(g.board + "/mine.ans"), kOld);
    EXPECT_FALSE(any_process_of(programs().short_limits())) << log;
  }
}

// Case 3 of the third round. With user_allow_other, a user's FUSE file system on their
// board folder (which sits in root's folder) claims that the folder is root's, 0755,
// and that usage.ans is root's link to a file of root's: root's run refuses it, and
// root's file stays as it was.
TEST_F(Rights, AnAllowOtherFileSystemThatClaimsRootsNamesIsRefused) {
  if (!ready()) SKIP_OR_FAIL(why());
  if (const std::string no = why_no_fuse(); !no.empty()) SKIP_OR_FAIL(no);
  Ground g(user());
  const Id theirs = as_run(user());
  const std::map<std::string, Seen> before = snapshot(g.root);
  std::optional<TestFuse> fuse;
  fuse.emplace(g.board, theirs.uid, theirs.gid, true, 0, g.root + "/public.ans");
  ASSERT_TRUE(fuse->ok()) << fuse->why();
  struct stat claimed {};
  ASSERT_EQ(lstat((g.board + "/usage.ans").c_str(), &claimed), 0);
  ASSERT_EQ(claimed.st_uid, 0u);  // what the file system says
  const std::string bulletin = g.board + "/usage.ans";
  Running run({g.dir.file("root/root.log"), bulletin});
  const bool ended = run.ends_within(20);
  if (!ended) fuse.reset();
  ASSERT_TRUE(ended);
  EXPECT_EQ(run.wait(), 1);
  EXPECT_EQ(run.err(), refusal(bulletin, "is reached through a folder that others may write"));
  EXPECT_TRUE(snapshot(g.root) == before);
}

// In a sticky folder of root's, where anyone may make a name, a user's FUSE file system
// (allow_other) mounted on a name that looks like a killed run's temporary file, whose
// daemon stops answering: root's run, clearing leftovers beside its bulletin, asks it
// nothing, and writes its bulletin at once.
TEST_F(Rights, AUsersFileSystemAmongTheLeftoversHoldsNoRootRun) {
  if (!ready()) SKIP_OR_FAIL(why());
  if (const std::string no = why_no_fuse(); !no.empty()) SKIP_OR_FAIL(no);
  Ground g(user());
  const Id theirs = as_run(user());
  const std::string mnt = g.dir.file("sticky/.brevonta-MOUNTd");
  ASSERT_TRUE(as_user(user(), [&] { return mkdir(mnt.c_str(), 0755) == 0; }));
  std::optional<TestFuse> fuse;
  fuse.emplace(mnt, theirs.uid, theirs.gid, true, 0);
  ASSERT_TRUE(fuse->ok()) << fuse->why();
  fuse->silent();
  const std::string bulletin = g.dir.file("sticky/usage.ans");
  Running run({g.root + "/root.log", bulletin}, programs().short_limits(), kShortDeadline);
  const bool ended = run.ends_within(kHeldAfter);
  if (!ended) fuse.reset();  // lets go of whatever waits on it
  ASSERT_TRUE(ended);
  EXPECT_EQ(run.wait(), 0) << run.err();
  if (run.wait() != 0) fuse.reset();  // a child given up on, still waiting on it
  EXPECT_EQ(read_file(bulletin), clear_bulletin());
}

// Case 2 of the third round. On root's way a run has no user to become, and is bounded
// all the same: a sparse log of 1 TiB that the user owns (as Debian lays out a log the
// board writes itself), and a FIFO of root's that the user's group may write, whose
// writer never ends, both end at the deadline with status 1 and its message, and the
// old bulletin stays. (The test build's deadline: a second.)
TEST_F(Rights, ARunOnRootsWayEndsAtTheDeadline) {
  if (!ready()) SKIP_OR_FAIL(why());
  Ground g(user());
  const std::string sparse = g.root + "/sparse.log", fifo = g.root + "/bbbs.fifo";
  write_file(sparse, "");
  must(truncate(sparse.c_str(), off_t{1} << 40));
  must(chown(sparse.c_str(), user().uid, user().gid));
  must(mkfifo(fifo.c_str(), 0620));
  must(chown(fifo.c_str(), 0, user().gid));
  const int writer = open(fifo.c_str(), O_RDWR | O_CLOEXEC);  // and never writes
  ASSERT_GE(writer, 0);
  for (const std::string& log : {sparse, fifo}) {
    Running run({log, g.root + "/public.ans"}, programs().short_limits(), kShortDeadline);
    ASSERT_TRUE(run.ends_within(kHeldAfter)) << log;
    EXPECT_EQ(run.wait(), 1) << log;
    EXPECT_EQ(run.err(),
              "ERROR: file \"" + log + "\" took longer than 1 second; the run was ended.\n");
    EXPECT_EQ(read_file(g.root + "/public.ans"), kOld) << log;
    EXPECT_FALSE(temporary_left(g.root)) << log;
  }
  close(writer);
}

// A run as root, all on root's way, is watched too: the part that reads is a child of
// a parent that stays root, and a SIGTERM to the parent (systemctl stop, cron's end)
// ends the run and its child within a second, by that signal, leaving the old bulletin.
TEST_F(Rights, ASigtermToTheRootParentEndsTheRun) {
  if (!ready()) SKIP_OR_FAIL(why());
  Ground g(user());
  const std::string fifo = g.root + "/bbbs.fifo";
  must(mkfifo(fifo.c_str(), 0600));
  const int writer = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  Running run({fifo, g.root + "/public.ans"});
  const pid_t part = users_part(run.pid());
  ASSERT_NE(part, run.pid()) << "no child reads";
  ASSERT_TRUE(wait_until_asleep_as(part, 0));
  EXPECT_EQ(status_line(run.pid(), "Uid:"), "0\t0\t0\t0");
  kill(run.pid(), SIGTERM);
  // (A generous bound: a second is the promise, on an idle machine.)
  EXPECT_TRUE(run.ends_within(5));
  EXPECT_EQ(run.wait(), 128 + SIGTERM);
  EXPECT_TRUE(kill(part, 0) != 0 || status_line(part, "State:").rfind("Z", 0) == 0);
  EXPECT_EQ(read_file(g.root + "/public.ans"), kOld);
  EXPECT_FALSE(temporary_left(g.root));
  close(writer);
}

// Case 5 of the third round. Who may write a folder is told by its entries: a group
// with no members, whose number is no account's own, gives write to no one, so a
// /var/local-like folder (root:staff 2775) is root's; a read-only ACL entry for another
// account leaves the user's folder theirs, and so does a writable one that the mask
// takes away; a writable named entry is still refused, and so is the group once it
// has a member.
TEST_F(Rights, FoldersOnlyTheirOwnerMayWriteAreTheirs) {
  if (!ready()) SKIP_OR_FAIL(why());
  if (!can_unshare("-m")) SKIP_OR_FAIL("no mount namespace may be made here");
  const unsigned a = number(0), b = number(1), staff = number(2), empty = number(3);
  Ground g(user());
  const std::string log = g.dir.file("root/root.log");
  const std::string local = g.dir.file("local"), bulletin = local + "/usage.ans";
  mkdir(local.c_str(), 0755);
  must(chown(local.c_str(), 0, staff));
  must(chmod(local.c_str(), 02775));
  write_file(bulletin, kOld);
  const std::string accounts = "brevonta-a:x:" + std::to_string(a) + ":" + std::to_string(a) +
                               "::/nonexistent:/bin/false\nbrevonta-b:x:" + std::to_string(b) +
                               ":" + std::to_string(b) + "::/nonexistent:/bin/false\n";
  const std::string own_groups = "brevonta-a:x:" + std::to_string(a) +
                                 ":\nbrevonta-b:x:" + std::to_string(b) +
                                 ":\nbrevonta-empty:x:" + std::to_string(empty) + ":\n";
  const std::string staff_group = "brevonta-staff:x:" + std::to_string(staff) + ":";
  RunResult r = run_with_accounts(accounts, own_groups + staff_group + "\n", {log, bulletin});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(bulletin), clear_bulletin());
  struct stat st {};
  ASSERT_EQ(stat(bulletin.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  write_file(bulletin, kOld);
  r = run_with_accounts(accounts, own_groups + staff_group + "brevonta-b\n", {log, bulletin});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, refusal(bulletin, "is reached through a folder that others may write"));
  EXPECT_EQ(read_file(bulletin), kOld);

  // The user's folder, 0775 in their own group, with an ACL entry for B.
  if (access("/usr/bin/setfacl", X_OK) != 0) SKIP_OR_FAIL("needs setfacl");
  must(chmod(g.board.c_str(), 0775));
  const std::string mine = g.board + "/mine.ans";
  struct AclCase {
    std::string acl;
    int status;
  };
  const AclCase cases[] = {
      {"u:" + std::to_string(b) + ":r-x,m::rwx", 0},
      {"u:" + std::to_string(b) + ":rwx,m::r-x", 0},
      {"u:" + std::to_string(b) + ":rwx,m::rwx", 1},
      {"g:" + std::to_string(empty) + ":rwx,m::rwx", 0},  // a group that holds no one
      {"g:" + std::to_string(b) + ":rwx,m::rwx", 1},      // B's own group
      {"g:" + std::to_string(staff) + ":rwx,m::rwx", 1},  // a group with B in it
  };
  for (const AclCase& c : cases) {
    const RunResult set = run_program("/usr/bin/setfacl", {"-b", "-m", c.acl, g.board}, kPlain);
    if (set.status != 0) SKIP_OR_FAIL("this file system keeps no ACL: " + set.err);
    write_file(mine, kOld);
    must(chown(mine.c_str(), a, a));
    r = run_with_accounts(accounts, own_groups + staff_group + "brevonta-b\n", {log, mine});
    EXPECT_EQ(r.status, c.status) << c.acl << ": " << r.err;
    EXPECT_EQ(read_file(mine), c.status == 0 ? clear_bulletin() : kOld) << c.acl;
  }
}

}  // namespace
