// The Windows primitives under the portable rules, on real files: the walk by handle,
// the rename by handle with the old bulletin's ACL and attributes kept, and what an
// elevated run refuses. Wine enforces no owners, ACLs or elevation (every process is
// elevated there, and every file its user's), so the rules' questions to the system
// (is the run elevated, whose is this folder, who may move this name) are answered
// here by a fake Security, in this process; the files, handles, walks and renames are
// wine's real ones. Wine makes no junction or symbolic link either: following a
// reparse point by its text is not shown here (the portable rules test holds what the
// rules make of a link's owner). What the real elevation check makes of wine's own
// token is shown on the built program at the end.
#include <gtest/gtest.h>
#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <sddl.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/run.h"
#include "platform/file_rules.h"
#include "platform/windows/files.h"
#include "test_util.h"

namespace {

using Names = std::vector<std::string>;

constexpr UserId kBoardAccount = 1000, kAnother = 2000;
const std::string kOld = "yesterday's bulletin\r\n";
const std::string kNew = "today's bulletin\r\n";
const std::string kLog = "10:00  Login: Jane Doe\r\n";

using Key = std::pair<std::uint64_t, std::uint64_t>;

// Which file or folder a handle is, whatever its name has become.
Key key_of(HANDLE h) {
  FILE_ID_INFO id{};
  if (!GetFileInformationByHandleEx(h, FileIdInfo, &id, sizeof id)) return {0, 0};
  std::uint64_t index[2];
  std::memcpy(index, id.FileId.Identifier, sizeof index);
  return {id.VolumeSerialNumber ^ index[1], index[0]};
}

Key key_of(const std::string& path) {
  const HANDLE h = CreateFileW(to_path(path).c_str(), FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  EXPECT_NE(h, INVALID_HANDLE_VALUE) << path;
  const Key key = key_of(h);
  CloseHandle(h);
  return key;
}

// The answers wine cannot give: whether the run is elevated, and whose each folder and
// name is. What it is not told of is the system's alone.
class FakeSecurity final : public Security {
 public:
  bool run_elevated = true;
  std::map<Key, FolderFacts> folders;
  std::map<Key, UserId> holders;

  bool elevated() override { return run_elevated; }
  FolderFacts folder_facts(HANDLE folder) override {
    const auto found = folders.find(key_of(folder));
    return found == folders.end() ? FolderFacts{} : found->second;
  }
  UserId holder(HANDLE entry, bool) override {
    const auto found = holders.find(key_of(entry));
    return found == holders.end() ? kSystemUser : found->second;
  }
};

FolderFacts open_to_others() {
  FolderFacts facts;
  facts.others_may_write = true;
  return facts;
}
FolderFacts owned_by(UserId user) {
  FolderFacts facts;
  facts.owner = user;
  return facts;
}
// A volume's root: anyone may make a folder there, and what is there is its holder's.
FolderFacts volume_root() {
  FolderFacts facts;
  facts.sticky = true;
  facts.others_may_write = true;
  return facts;
}

// One run's files through the rules: started, the log opened, the bulletin written.
// Between the start and the rest, |meanwhile| runs.
struct Outcome {
  StartResult start{};
  WriteResult result{};
  std::string log_read;
};

Outcome run_files(Security& security, const std::string& log, const std::string& bulletin,
                  void (*meanwhile)(const std::string&) = nullptr, const std::string& arg = "") {
  auto files = std::make_unique<WindowsFiles>(security);
  FileRules rules(*files);
  Outcome o;
  o.start = rules.start(log.c_str(), bulletin.c_str());
  if (o.start.result.outcome == WriteOutcome::kWritten) o.start = rules.take_rights();
  o.result = o.start.result;
  if (o.result.outcome != WriteOutcome::kWritten) return o;
  if (meanwhile != nullptr) meanwhile(arg);
  const FileHandle log_file = rules.open_log(o.result);
  if (log_file == kNoFile) return o;
  char buffer[4096];
  int error = 0;
  for (long long n; (n = read_some(log_file, buffer, sizeof buffer, error)) > 0;)
    o.log_read.append(buffer, static_cast<std::size_t>(n));
  FileInfo info;
  EXPECT_TRUE(file_info(log_file, info, error));
  close_file(log_file);
  o.result = rules.write_bulletin(kNew.data(), kNew.size(), info.id);
  return o;
}

// A board: a folder with its log and yesterday's bulletin, in a scratch folder.
struct Board {
  ScratchDir dir;
  std::string folder = dir.file("BBS");
  std::string log = folder + "/bbbs.log", bulletin = folder + "/usage.ans";
  Board() {
    std::filesystem::create_directory(to_path(folder));
    write_file(log, kLog);
    write_file(bulletin, kOld);
  }
};

std::string dacl_text(const std::string& path) {
  PSECURITY_DESCRIPTOR security = nullptr;
  if (GetNamedSecurityInfoW(to_path(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                            nullptr, nullptr, nullptr, nullptr, &security) != ERROR_SUCCESS)
    return "(none)";
  LPWSTR text = nullptr;
  std::string result = "(none)";
  if (ConvertSecurityDescriptorToStringSecurityDescriptorW(
          security, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr)) {
    result = name_of(std::filesystem::path(text));
    LocalFree(text);
  }
  LocalFree(security);
  return result;
}

// The folders an elevated run holds from its start are the ones it works in, whatever
// their names meanwhile: the board's folder moved away and another put in its place
// changes nothing. The log read and the temporary file are the held folder's, and
// nothing reaches the planted one. Wine renames a file by the name it was opened by,
// which the move has made stale: there the rename fails (and its temporary file stays,
// as wine removes that by name too), where Windows renames it by handle into the held
// folder. Nor can wine show that an elevated run is told so by the system.
TEST(WindowsFiles, TheWalkHoldsWhatItFound) {
  Board b;
  FakeSecurity all_the_systems;
  const Outcome o = run_files(
      all_the_systems, b.log, b.bulletin,
      [](const std::string& folder) {
        ASSERT_TRUE(MoveFileW(to_path(folder).c_str(), to_path(folder + "-moved").c_str()));
        std::filesystem::create_directory(to_path(folder));
        write_file(folder + "/bbbs.log", "planted log\r\n");
        write_file(folder + "/usage.ans", "planted\r\n");
      },
      b.folder);
  EXPECT_EQ(o.log_read, kLog);
  EXPECT_EQ(read_file(b.bulletin), "planted\r\n");
  EXPECT_EQ(list_dir(b.folder), (Names{"bbbs.log", "usage.ans"}));
  if (emulator() == "wine") {
    EXPECT_EQ(o.result.outcome, WriteOutcome::kFailed);
    EXPECT_EQ(read_file(b.folder + "-moved/usage.ans"), kOld);
    Names moved = list_dir(b.folder + "-moved");
    ASSERT_EQ(moved.size(), 3u);
    EXPECT_TRUE(moved[0].starts_with(".brevonta-")) << moved[0];
    return;
  }
  EXPECT_EQ(o.result.outcome, WriteOutcome::kWritten) << o.result.error;
  EXPECT_EQ(read_file(b.folder + "-moved/usage.ans"), kNew);
  EXPECT_EQ(list_dir(b.folder + "-moved"), (Names{"bbbs.log", "usage.ans"}));
}

// The new bulletin takes the old one's place by a rename of its handle: another file
// under the same name, with the old one's DACL and attributes, and nothing left
// beside it; elevated or not. Under wine a DACL is kept as the file's mode bits, and
// attributes only where the file system keeps them (then they are checked).
TEST(WindowsFiles, ReplacedByHandleWithTheOldAclAndAttributes) {
  for (const bool elevated : {false, true}) {
    Board b;
    PSECURITY_DESCRIPTOR wanted = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
        L"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;WD)", SDDL_REVISION_1, &wanted, nullptr));
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    ASSERT_TRUE(GetSecurityDescriptorDacl(wanted, &present, &dacl, &defaulted));
    ASSERT_EQ(
        SetNamedSecurityInfoW(const_cast<wchar_t*>(to_path(b.bulletin).c_str()), SE_FILE_OBJECT,
                              DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                              nullptr, nullptr, dacl, nullptr),
        ERROR_SUCCESS);
    LocalFree(wanted);
    const std::string old_dacl = dacl_text(b.bulletin);
    write_file(b.dir.file("fresh.ans"), "");
    ASSERT_NE(old_dacl, dacl_text(b.dir.file("fresh.ans"))) << "a DACL of its own";
    SetFileAttributesW(to_path(b.bulletin).c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE);
    const bool keeps_attributes =
        (GetFileAttributesW(to_path(b.bulletin).c_str()) & FILE_ATTRIBUTE_HIDDEN) != 0;
    const Key old_file = key_of(b.bulletin);

    FakeSecurity security;
    security.run_elevated = elevated;
    const Outcome o = run_files(security, b.log, b.bulletin);
    EXPECT_EQ(o.result.outcome, WriteOutcome::kWritten) << elevated;
    EXPECT_EQ(read_file(b.bulletin), kNew) << elevated;
    EXPECT_NE(key_of(b.bulletin), old_file) << elevated;
    EXPECT_EQ(dacl_text(b.bulletin), old_dacl) << elevated;
    if (keeps_attributes) {
      EXPECT_NE(GetFileAttributesW(to_path(b.bulletin).c_str()) & FILE_ATTRIBUTE_HIDDEN, 0u)
          << elevated;
    }
    EXPECT_EQ(list_dir(b.folder), (Names{"bbbs.log", "usage.ans"})) << elevated;
  }
}

// What an elevated run refuses, before anything is opened, and with which words; and
// what it writes. The scratch folder plays the volume's root where it says so.
TEST(WindowsFiles, AnElevatedRunRefusesWhatOthersHold) {
  struct Case {
    const char* name;
    void (*change)(FakeSecurity&, const Board&);
    WriteOutcome outcome;
    Way way;
  };
  const Case cases[] = {
      {"all the system's: written", [](FakeSecurity&, const Board&) {}, WriteOutcome::kWritten,
       Way::kLog},
      {"the board's folder open to Authenticated Users, as C:\\BBS is by default",
       [](FakeSecurity& s, const Board& b) { s.folders[key_of(b.folder)] = open_to_others(); },
       WriteOutcome::kOpenFolder, Way::kLog},
      {"the board's folder the board account's own",
       [](FakeSecurity& s, const Board& b) {
         s.folders[key_of(b.folder)] = owned_by(kBoardAccount);
       },
       WriteOutcome::kCannotBecome, Way::kLog},
      {"in a volume's root, a board's folder that every user may move",
       [](FakeSecurity& s, const Board& b) {
         s.folders[key_of(b.dir.path())] = volume_root();
         s.holders[key_of(b.folder)] = kSeveralUsers;
       },
       WriteOutcome::kOpenFolder, Way::kLog},
      {"in a volume's root, a board's folder that one user made",
       [](FakeSecurity& s, const Board& b) {
         s.folders[key_of(b.dir.path())] = volume_root();
         s.holders[key_of(b.folder)] = kBoardAccount;
       },
       WriteOutcome::kCannotBecome, Way::kLog},
      {"the bulletin's name held by another user than the log's",
       [](FakeSecurity& s, const Board& b) {
         s.folders[key_of(b.folder)] = volume_root();
         s.holders[key_of(b.log)] = kBoardAccount;
         s.holders[key_of(b.bulletin)] = kAnother;
       },
       WriteOutcome::kOtherUserThanLog, Way::kBulletin},
      {"a bulletin with two links where others may add names",
       [](FakeSecurity& s, const Board& b) {
         s.folders[key_of(b.folder)] = volume_root();
         ASSERT_TRUE(CreateHardLinkW(to_path(b.folder + "/other.ans").c_str(),
                                     to_path(b.bulletin).c_str(), nullptr));
       },
       WriteOutcome::kManyLinks, Way::kBulletin},
  };
  for (const Case& c : cases) {
    Board b;
    FakeSecurity security;
    c.change(security, b);
    const Names before = list_dir(b.folder);
    const Outcome o = run_files(security, b.log, b.bulletin);
    EXPECT_EQ(o.result.outcome, c.outcome) << c.name;
    if (c.outcome == WriteOutcome::kWritten) {
      EXPECT_EQ(read_file(b.bulletin), kNew) << c.name;
      EXPECT_EQ(o.log_read, kLog) << c.name;
      continue;
    }
    // Refused at the start, before the log was opened, about the name it names.
    EXPECT_NE(o.start.result.outcome, WriteOutcome::kWritten) << c.name;
    EXPECT_EQ(o.start.way, c.way) << c.name;
    EXPECT_NE(refusal_text(o.result.outcome), nullptr) << c.name;
    EXPECT_EQ(o.log_read, "") << c.name;
    EXPECT_EQ(read_file(b.bulletin), kOld) << c.name;
    EXPECT_EQ(list_dir(b.folder), before) << c.name;
  }
}

// What the system itself says of a scratch folder, its user's: a folder in one user's
// hands, holding that user's names; once Everyone may add files to it, open to others.
// (Wine keeps a DACL as the mode bits and makes every file its user's, so it shows
// neither a group's entry of its own nor a folder of the administrators'.)
TEST(WindowsFiles, TheSystemsSecuritySaysWhoseAFolderIs) {
  Board b;
  Security& security = system_security();
  const HANDLE folder = CreateFileW(to_path(b.folder).c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  const HANDLE file = CreateFileW(to_path(b.bulletin).c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(folder, INVALID_HANDLE_VALUE);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  const FolderFacts own = security.folder_facts(folder);
  EXPECT_NE(own.owner, kSystemUser);
  EXPECT_NE(own.owner, kSeveralUsers);
  EXPECT_FALSE(own.others_may_write);
  EXPECT_FALSE(own.sticky);
  EXPECT_EQ(security.holder(file, false), own.owner);

  PSECURITY_DESCRIPTOR wanted = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
      L"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;OW)(A;;0x1301bf;;;WD)", SDDL_REVISION_1, &wanted,
      nullptr));
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(wanted, &present, &dacl, &defaulted));
  ASSERT_EQ(SetNamedSecurityInfoW(const_cast<wchar_t*>(to_path(b.folder).c_str()), SE_FILE_OBJECT,
                                  DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                  nullptr, nullptr, dacl, nullptr),
            ERROR_SUCCESS);
  LocalFree(wanted);
  EXPECT_TRUE(security.folder_facts(folder).others_may_write);
  CloseHandle(file);
  CloseHandle(folder);
}

// The built program, elevated as wine makes every process: wine says every file is its
// user's, so the system's own check finds the very first folder in a user's hands, and
// the run ends saying so before it opens anything. (Run with the limited token, as
// every other test runs it, it is an ordinary run.) On Windows an elevated run on a
// board that only administrators may change is written; wine has no such files.
TEST(WindowsFiles, TheBuiltProgramElevatedUnderWine) {
  if (emulator() != "wine") GTEST_SKIP() << "wine's files are all its user's; Windows' are not";
  Board b;
  RunOptions o;
  o.elevated = true;
  const RunResult r = run_brevonta({b.log, b.bulletin}, o);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.err, "ERROR: file \"" + b.log +
                       "\" is in a user's hands, and this system cannot take their rights; run "
                       "elevated, brevonta reads nothing there: run it as the board's account.\n");
  EXPECT_EQ(read_file(b.bulletin), kOld);
  EXPECT_EQ(list_dir(b.folder), (Names{"bbbs.log", "usage.ans"}));
}

}  // namespace
