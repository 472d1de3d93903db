// What killed runs left beside the bulletin: a run removes its user's temporary files
// from before it started, by handle in the folder it holds, and leaves everything else.
#include <gtest/gtest.h>
#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>

#include <cwchar>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/windows/file_state.h"
#include "platform/windows/leftovers.h"
#include "test_util.h"

namespace {

using Names = std::vector<std::string>;

// |days| days before now (negative: after).
FILETIME days_ago(int days) {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  ULARGE_INTEGER t;
  t.LowPart = now.dwLowDateTime;
  t.HighPart = now.dwHighDateTime;
  t.QuadPart -= static_cast<ULONGLONG>(static_cast<LONGLONG>(days) * 864000000000LL);
  return FILETIME{t.LowPart, t.HighPart};
}

// Makes |name| in |dir|, last written |days| days before now (negative: after), or as
// it was made (0).
void make_file(const ScratchDir& dir, const std::string& name, int days = 0) {
  write_file(dir.file(name), "part of a bulletin");
  const HANDLE h = CreateFileW(to_path(dir.file(name)).c_str(), FILE_WRITE_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << name;
  if (days != 0) {
    const FILETIME written = days_ago(days);
    ASSERT_TRUE(SetFileTime(h, nullptr, nullptr, &written)) << name;
  }
  CloseHandle(h);
}

// The system's answer, but for a file whose name ends in "w7w7": a stranger's, which
// wine cannot make.
bool owned_but_the_strangers(HANDLE h) {
  wchar_t name[MAX_PATH];
  const DWORD n = GetFinalPathNameByHandleW(h, name, MAX_PATH, FILE_NAME_NORMALIZED);
  if (n >= 4 && n < MAX_PATH && std::wcscmp(name + n - 4, L"w7w7") == 0) return false;
  return owned_by_this_run(h);
}

// Clears what the rules would: a plain file with one name, the run's user's, written
// before |start|; and says what it was told of.
class Judge final : public LeftoverJudge {
 public:
  explicit Judge(const FILETIME& start)
      : start_(since_1970((static_cast<LONGLONG>(start.dwHighDateTime) << 32) |
                          start.dwLowDateTime)) {}
  bool clear(const LeftoverFacts& file) override {
    ++asked;
    return file.kind == EntryKind::kRegular && file.links == 1 && file.runners &&
           file.written < start_;
  }
  int asked = 0;

 private:
  std::int64_t start_;
};

TEST(WindowsLeftovers, OnlyThisUsersOldTemporaryFilesAreRemoved) {
  ScratchDir dir;
  // The run starts a day from now: what is made here is from before it.
  const FILETIME start = days_ago(-1);
  make_file(dir, ".brevonta-k3x9qa");      // a killed run's: removed
  make_file(dir, ".brevonta-p0m2zz", -2);  // written after the run started: a running one's
  make_file(dir, ".brevonta-ab_cde");      // not a name this program makes
  make_file(dir, ".brevonta-k3x9q");
  make_file(dir, "usage.ans");
  make_file(dir, ".brevonta-w7w7w7");  // a stranger's
  std::filesystem::create_directory(to_path(dir.file(".brevonta-folder")));
  std::filesystem::create_directory(to_path(dir.file(".brevonta-d1r000")));

  make_file(dir, ".brevonta-run2nd");  // a run's beside this one, held open for writing
  const HANDLE running =
      CreateFileW(to_path(dir.file(".brevonta-run2nd")).c_str(), GENERIC_WRITE,
                  FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(running, INVALID_HANDLE_VALUE);
  const HANDLE folder = CreateFileW(to_path(dir.path()).c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  ASSERT_NE(folder, INVALID_HANDLE_VALUE);
  Judge judge(start);
  clear_leftovers(folder, judge, owned_but_the_strangers);
  CloseHandle(folder);
  CloseHandle(running);

  EXPECT_EQ(list_dir(dir.path()),
            (Names{".brevonta-ab_cde", ".brevonta-d1r000", ".brevonta-folder", ".brevonta-k3x9q",
                   ".brevonta-p0m2zz", ".brevonta-run2nd", ".brevonta-w7w7w7", "usage.ans"}));
  // Each file named as the program names them, and nothing else.
  EXPECT_EQ(judge.asked, 3);
}

}  // namespace
