// What only Windows has: names that ignore letter case, the console device CON with
// standard output redirected, viewers that hold the bulletin open without letting it
// be replaced, the read-only attribute, and names in UTF-16 on the command line.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "test_util.h"

namespace {

using Names = std::vector<std::string>;
using namespace std::chrono_literals;

const std::string kOld = "yesterday's bulletin\r\n";
const std::string kCalls = "10:00  Login: Jane Doe\r\n10:30  * Messages dumped: 1\r\n";

std::string is_the_log(const std::string& name) {
  return "ERROR: file \"" + name +
         "\" is the log itself; it is left as it was, and no bulletin is written.\n";
}

std::string cannot_open(const std::string& name, const char* mode) {
  return "ERROR: file \"" + name + "\" doesn't feel like being opened for \"" + mode +
         "\" at the moment.\n";
}

std::string ascii_upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

RunOptions in_folder(const std::string& folder) {
  RunOptions o;
  o.cwd = folder;
  return o;
}

// A board folder with an empty log (whose bulletin is the clear one) and an old bulletin.
struct Board {
  ScratchDir dir;
  std::string log = dir.file("board.log"), bulletin = dir.file("usage.ans");
  Board() {
    write_file(log, "");
    write_file(bulletin, kOld);
  }
};

// The log reached by another name that differs only in letter case, or in its
// separators, is still the log: it is neither emptied nor replaced.
TEST(Windows, TheLogInOtherLetterCaseIsLeftAsItWas) {
  ScratchDir dir;
  write_file(dir.file("board.log"), kCalls);
  for (const std::string& name :
       {std::string("BOARD.LOG"), std::string("Board.Log"), std::string(".\\BOARD.log"),
        ascii_upper(dir.file("board.log"))}) {
    const RunResult r = run_brevonta({"board.log", name}, in_folder(dir.path()));
    EXPECT_EQ(r.status, 1) << name;
    EXPECT_EQ(r.out, kBanner + "\n\n") << name;
    EXPECT_EQ(r.err, is_the_log(name)) << name;
    EXPECT_EQ(read_file(dir.file("board.log")), kCalls) << name;
    EXPECT_EQ(list_dir(dir.path()), (Names{"board.log"})) << name;
  }
}

// CON, in any letter case, with standard output redirected: the bulletin's bytes and
// nothing else, with each CR LF as it is, to a pipe and to a file alike, byte for byte
// the file that the same log gives as a bulletin.
TEST(Windows, ConOnRedirectedOutputIsTheBulletinByteForByte) {
  const std::string busy =
      "10:00  ----- " + window_key() + " -----\r\n10:20  * Messages dumped: 1\r\n";
  for (const std::string& log : {std::string(), busy}) {
    ScratchDir dir;
    write_file(dir.file("board.log"), log);
    const RunOptions o = in_folder(dir.path());
    ASSERT_EQ(run_brevonta({"board.log", "usage.ans"}, o).status, 0);
    const std::string bulletin = read_file(dir.file("usage.ans"));
    if (log.empty()) {
      EXPECT_EQ(bulletin, clear_bulletin());
    } else {
      EXPECT_NE(bulletin, clear_bulletin());
    }
    for (const char* name : {"CON", "con", "cOn"}) {
      const RunResult piped = run_brevonta({"board.log", name}, o);
      EXPECT_EQ(piped.status, 0) << name;
      EXPECT_EQ(piped.out, bulletin) << name;
      EXPECT_EQ(piped.err, "") << name;
      RunOptions to_file = o;
      to_file.stdout_file = dir.file("redirected.ans");
      const RunResult redirected = run_brevonta({"board.log", name}, to_file);
      EXPECT_EQ(redirected.status, 0) << name;
      EXPECT_EQ(redirected.err, "") << name;
      EXPECT_EQ(read_file(dir.file("redirected.ans")), bulletin) << name;
    }
    EXPECT_EQ(list_dir(dir.path()), (Names{"board.log", "redirected.ans", "usage.ans"}));
  }
}

// Names that only begin or end with those letters are files like any other.
TEST(Windows, NamesLikeConAreFiles) {
  ScratchDir dir;
  write_file(dir.file("board.log"), "");
  for (const char* name : {"CONSOLE", "co", "xCON"}) {
    const RunResult r = run_brevonta({"board.log", name}, in_folder(dir.path()));
    EXPECT_EQ(r.status, 0) << name;
    EXPECT_EQ(r.out, kBanner + "\n") << name;
    EXPECT_EQ(read_file(dir.file(name)), clear_bulletin()) << name;
  }
  EXPECT_EQ(list_dir(dir.path()), (Names{"CONSOLE", "board.log", "co", "xCON"}));
}

// Standard output appended to the log itself, by whatever name: CON is refused.
TEST(Windows, ConOnOutputAppendedToTheLogIsRefused) {
  for (const char* out : {"board.log", "BOARD.LOG"}) {
    ScratchDir dir;
    write_file(dir.file("board.log"), kCalls);
    RunOptions o = in_folder(dir.path());
    o.stdout_file = dir.file(out);
    o.stdout_append = true;
    const RunResult r = run_brevonta({"board.log", "con"}, o);
    EXPECT_EQ(r.status, 1) << out;
    EXPECT_EQ(r.err, is_the_log("con")) << out;
    EXPECT_EQ(read_file(dir.file("board.log")), kCalls) << out;
  }
}

// The null device, in any letter case, as the log reads as an empty log; as the
// bulletin it takes the bytes, and no file of that name appears.
TEST(Windows, TheNullDevice) {
  ScratchDir dir;
  write_file(dir.file("board.log"), kCalls);
  for (const char* name : {"NUL", "nul"}) {
    RunResult r = run_brevonta({name, "usage.ans"}, in_folder(dir.path()));
    EXPECT_EQ(r.status, 0) << name << r.err;
    EXPECT_EQ(read_file(dir.file("usage.ans")), clear_bulletin()) << name;
    r = run_brevonta({"board.log", name}, in_folder(dir.path()));
    EXPECT_EQ(r.status, 0) << name << r.err;
    EXPECT_EQ(r.out, kBanner + "\n") << name;
    EXPECT_EQ(list_dir(dir.path()), (Names{"board.log", "usage.ans"})) << name;
  }
}

// A name that Win32 would send to a device though it names a file is refused as a
// bulletin that cannot be opened, not written to the device; as the log it cannot be
// read. Spelt in the device namespace, the same folder's names are walked as any other.
TEST(Windows, DeviceNamesInANameAreRefused) {
  ScratchDir dir;
  write_file(dir.file("board.log"), kCalls);
  std::filesystem::create_directory(to_path(dir.file("sub")));
  for (const char* name : {"nul.ans", "sub\\com1", "Aux.txt", "sub/LPT1.log"}) {
    RunResult r = run_brevonta({"board.log", name}, in_folder(dir.path()));
    EXPECT_EQ(r.status, 1) << name;
    EXPECT_EQ(r.err, cannot_open(ascii_upper(name), "wt")) << name;
    r = run_brevonta({name, "usage.ans"}, in_folder(dir.path()));
    EXPECT_EQ(r.status, 1) << name;
    EXPECT_EQ(r.err, cannot_open(name, "rt")) << name;
  }
  EXPECT_EQ(list_dir(dir.path()), (Names{"board.log", "sub"}));
  EXPECT_EQ(list_dir(dir.file("sub")), Names{});
  const std::string spelt = "\\\\.\\" + dir.path() + "\\usage.ans";
  const RunResult r = run_brevonta({"board.log", spelt}, in_folder(dir.path()));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(read_file(dir.file("usage.ans")), "");
}

// A viewer on the board holding the bulletin open as most programs open a file to read
// it: sharing reading and writing, but not deletion, so that it can be neither replaced
// nor renamed meanwhile.
class Viewer {
 public:
  explicit Viewer(const std::string& path)
      : file_(CreateFileW(to_path(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                          nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)) {}
  ~Viewer() { close(); }
  Viewer(const Viewer&) = delete;
  Viewer& operator=(const Viewer&) = delete;

  bool holds() const { return file_ != INVALID_HANDLE_VALUE; }
  // What the viewer sees in the file it holds, from its start.
  std::string contents() const {
    std::string seen;
    OVERLAPPED at{};
    char buf[4096];
    DWORD n = 0;
    while (ReadFile(file_, buf, sizeof buf, &n, &at) && n > 0) {
      seen.append(buf, n);
      at.Offset += n;
    }
    return seen;
  }
  void close() {
    if (holds()) CloseHandle(file_);
    file_ = INVALID_HANDLE_VALUE;
  }

 private:
  HANDLE file_;
};

bool temporary_file_in(const std::string& folder) {
  for (const auto& name : list_dir(folder)) {
    if (name.rfind(".brevonta-", 0) == 0) return true;
  }
  return false;
}

struct HeldRun {
  RunResult run;
  bool temporary_seen = false;  // the run got as far as its temporary file while held
  std::string seen_while_held;  // what the viewer saw just before it let go
};

// Runs brevonta on |board| while a viewer holds the bulletin, and lets go |hold| after
// the run's temporary file shows up (or once the run has ended).
HeldRun run_while_viewed(const Board& board, std::chrono::milliseconds hold) {
  HeldRun held;
  Viewer viewer(board.bulletin);
  EXPECT_TRUE(viewer.holds());
  std::atomic<bool> ended{false};
  std::thread letting_go([&] {
    while (!ended && !held.temporary_seen) {
      held.temporary_seen = temporary_file_in(board.dir.path());
      std::this_thread::sleep_for(5ms);
    }
    const auto until = std::chrono::steady_clock::now() + hold;
    while (!ended && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    held.seen_while_held = viewer.contents();
    viewer.close();
  });
  held.run = run_brevonta({board.log, board.bulletin});
  ended = true;
  letting_go.join();
  return held;
}

// The replacement waits for a viewer that lets go within a few seconds, and does not
// write into the file the viewer holds meanwhile.
TEST(Windows, ReplaceWaitsForAViewerThatLetsGo) {
  Board b;
  const HeldRun held = run_while_viewed(b, 1000ms);
  EXPECT_TRUE(held.temporary_seen);
  EXPECT_EQ(held.seen_while_held, kOld);
  EXPECT_EQ(held.run.status, 0) << held.run.err;
  EXPECT_EQ(held.run.err, "");
  EXPECT_EQ(read_file(b.bulletin), clear_bulletin());
  EXPECT_EQ(list_dir(b.dir.path()), (Names{"board.log", "usage.ans"}));
}

// A viewer that holds on longer than the run waits: the run gives up with status 1 and
// says so in Windows' words, the old bulletin stays, and its temporary file is gone.
TEST(Windows, ReplaceGivesUpOnAViewerThatHoldsOn) {
  Board b;
  const HeldRun held = run_while_viewed(b, 7000ms);
  EXPECT_TRUE(held.temporary_seen);
  EXPECT_EQ(held.run.status, 1);
  EXPECT_EQ(held.run.out, kBanner + "\n\n");
  EXPECT_EQ(held.run.err,
            "ERROR: file \"" + b.bulletin +
                "\" could not be written: The process cannot access the file because it is "
                "being used by another process.\n");
  EXPECT_EQ(read_file(b.bulletin), kOld);
  EXPECT_EQ(list_dir(b.dir.path()), (Names{"board.log", "usage.ans"}));
}

// A run that was ended from outside before it could remove its temporary file (the
// task's time limit) left it beside the bulletin: the next run removes it, and leaves
// what no run makes.
TEST(Windows, WhatAKilledRunLeftIsRemoved) {
  Board b;
  write_file(b.dir.file(".brevonta-k1ll3d"), "part of a bulletin");
  write_file(b.dir.file(".brevonta-Mine!!"), "someone's own file");
  const RunResult r = run_brevonta({b.log, b.bulletin});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(b.bulletin), clear_bulletin());
  EXPECT_EQ(list_dir(b.dir.path()), (Names{".brevonta-Mine!!", "board.log", "usage.ans"}));
}

// A name longer than any file system takes (255 UTF-16 units) cannot be opened: the
// bulletin gets the "wt" message with its name in upper case, as on Linux, and no file
// is left behind; a folder so named, or a log, the same.
TEST(Windows, NamesTooLongForTheFileSystemCannotBeOpened) {
  Board b;
  const std::string too_long(256, 'n');
  const std::string longest(255, 'n');
  for (const std::string& name : {b.dir.file(too_long + ".ans"), b.dir.file(too_long + "/u.ans")}) {
    const RunResult r = run_brevonta({b.log, name});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, cannot_open(ascii_upper(name), "wt"));
  }
  const RunResult log = run_brevonta({b.dir.file(too_long), b.bulletin});
  EXPECT_EQ(log.status, 1);
  EXPECT_EQ(log.err, cannot_open(b.dir.file(too_long), "rt"));
  EXPECT_EQ(list_dir(b.dir.path()), (Names{"board.log", "usage.ans"}));
  EXPECT_EQ(read_file(b.bulletin), kOld);
  // One unit shorter is an ordinary name.
  const RunResult r = run_brevonta({b.log, b.dir.file(longest)});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(b.dir.file(longest)), clear_bulletin());
}

// Viewers that let the bulletin be replaced under them (FILE_SHARE_DELETE) see the old
// bulletin or the new one, never a part; and runs side by side each replace it whole.
TEST(Windows, ViewersAndOtherRunsNeverSeeAPartOfTheBulletin) {
  Board b;
  write_file(b.dir.file("busy.log"),
             "10:00  ----- " + window_key() + " -----\r\n10:20  * Messages dumped: 1\r\n");
  ASSERT_EQ(run_brevonta({b.dir.file("busy.log"), b.bulletin}).status, 0);
  const std::string busy = read_file(b.bulletin), clear = clear_bulletin();
  ASSERT_NE(busy, clear);

  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, refused{0}, broken{0}, failures{0};
  std::thread viewer([&] {
    while (!done) {
      const HANDLE f = CreateFileW(to_path(b.bulletin).c_str(), GENERIC_READ,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
      // Between the old file and the new one there should be no moment without a
      // bulletin, nor one where the program's own handles keep a viewer out.
      if (f == INVALID_HANDLE_VALUE) {
        ++refused;
        continue;
      }
      std::string seen(8192, '\0');
      DWORD n = 0;
      const BOOL ok = ReadFile(f, seen.data(), static_cast<DWORD>(seen.size()), &n, nullptr);
      CloseHandle(f);
      seen.resize(n);
      ++reads;
      if (!ok || (seen != busy && seen != clear)) ++broken;
    }
  });
  std::vector<std::thread> runs;
  for (int t = 0; t < 4; ++t) {
    runs.emplace_back([&, t] {
      for (int i = 0; i < 8; ++i) {
        const std::string log = (i + t) % 2 ? b.dir.file("busy.log") : b.log;
        const RunResult r = run_brevonta({log, b.bulletin});
        if (r.status != 0) {
          ++failures;
          ADD_FAILURE() << r.err;
        }
      }
    });
  }
  for (auto& t : runs) t.join();
  done = true;
  viewer.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(refused.load(), 0) << "of " << reads.load() << " reads";
  EXPECT_EQ(broken.load(), 0) << "of " << reads.load() << " reads";
  // Renamed by handle, never through ReplaceFileW: wine leaves no "rf*.tmp" of its own
  // beside it, as its ReplaceFileW did each time another run held the bulletin.
  EXPECT_EQ(list_dir(b.dir.path()), (Names{"board.log", "busy.log", "usage.ans"}));
}

// A read-only bulletin is refused, as the DOS program's "wt" open was: status 1, and
// the file stays as it was, read-only.
TEST(Windows, ReadOnlyBulletinIsRefused) {
  Board b;
  ASSERT_TRUE(SetFileAttributesW(to_path(b.bulletin).c_str(), FILE_ATTRIBUTE_READONLY));
  const RunResult r = run_brevonta({"board.log", "usage.ans"}, in_folder(b.dir.path()));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, kBanner + "\n\n");
  EXPECT_EQ(r.err, cannot_open("USAGE.ANS", "wt"));
  EXPECT_EQ(read_file(b.bulletin), kOld);
  EXPECT_NE(GetFileAttributesW(to_path(b.bulletin).c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
  EXPECT_EQ(list_dir(b.dir.path()), (Names{"board.log", "usage.ans"}));
}

// Names beyond ASCII, and beyond the ANSI code page, reach the files they name; the
// messages name them as typed (the bulletin's letters a-z in upper case), in UTF-8 on
// redirected output.
TEST(Windows, NamesBeyondAsciiAreTheFilesTheyName) {
  ScratchDir dir;
  const RunOptions o = in_folder(dir.path());
  const std::string log = "журнал Ω.log", bulletin = "bülletin ſ.ans";
  RunResult r = run_brevonta({log, bulletin}, o);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, cannot_open(log, "rt"));

  write_file(dir.file(log), "");
  r = run_brevonta({log, "müssing/" + bulletin}, o);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, cannot_open("MüSSING/BüLLETIN ſ.ANS", "wt"));

  r = run_brevonta({log, bulletin}, o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_file(dir.file(bulletin)), clear_bulletin());
  EXPECT_EQ(list_dir(dir.path()), (Names{bulletin, log}));
}

// Blanks, quotes and backslashes reach the program as typed: each name comes back
// whole in the message about a log that cannot be opened.
TEST(Windows, ArgumentsArriveAsTyped) {
  ScratchDir dir;
  for (const std::string& name :
       {std::string("with blanks.log"), std::string("quote\"inside.log"), std::string("\""),
        std::string("ends in a backslash\\"), std::string("two\\\\\"quoted\\\\"),
        std::string("\\\\no-such-host\\share\\board.log"), std::string("")}) {
    const RunResult r = run_brevonta({name, "usage.ans"}, in_folder(dir.path()));
    EXPECT_EQ(r.status, 1) << name;
    EXPECT_EQ(r.err, cannot_open(name, "rt")) << name;
  }
  EXPECT_EQ(list_dir(dir.path()), Names{});
}

// A name holding a lone surrogate, which NTFS allows, is refused before anything is
// opened: as U+FFFD it would name another file, and here that file is there to be
// read or written. (The names are written in WTF-8; the message shows U+FFFD.)
TEST(Windows, NamesThatAreNotValidUtf16AreRefused) {
  const std::string lone_high = "\xED\xA0\x80", lone_low = "\xED\xB0\x80",
                    replaced = "\xEF\xBF\xBD";
  struct Case {
    std::string log, bulletin, refused;
  };
  const Case cases[] = {
      {"board" + lone_high + ".log", "usage.ans", "board" + replaced + ".log"},
      {"board.log", "usage" + lone_low + ".ans", "usage" + replaced + ".ans"},
      {"board" + lone_low + ".log", "CON", "board" + replaced + ".log"},
      {"board" + lone_high + ".log", "usage" + lone_high + lone_low + lone_high + ".ans",
       "board" + replaced + ".log"},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    write_file(dir.file("board.log"), kCalls);
    write_file(dir.file("board" + replaced + ".log"), kCalls);
    write_file(dir.file("usage" + replaced + ".ans"), kOld);
    const Names before = list_dir(dir.path());
    const RunResult r = run_brevonta({c.log, c.bulletin}, in_folder(dir.path()));
    EXPECT_EQ(r.status, 1) << c.refused;
    EXPECT_EQ(r.err, "ERROR: file \"" + c.refused +
                         "\" has a name that is not valid UTF-16; nothing is opened.\n");
    EXPECT_EQ(read_file(dir.file("usage" + replaced + ".ans")), kOld) << c.refused;
    EXPECT_EQ(list_dir(dir.path()), before) << c.refused;
    if (c.bulletin == "CON") {
      EXPECT_EQ(r.out, "") << c.refused;
    }
  }
}

}  // namespace
