// Clearing what killed runs left (windows/leftovers.h).
#include "platform/windows/leftovers.h"

#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>

#include <cstddef>

#include "platform/windows/file_state.h"
#include "platform/windows/handle.h"
#include "platform/windows/native.h"

namespace {

// Tells |judge| what the leftover |name| in |folder| is, and removes it where it says.
void clear_one(HANDLE folder, const wchar_t* name, std::size_t length, LeftoverJudge& judge,
               bool (*owned)(HANDLE)) {
  // Not sharing writing: a run going on beside this one holds its temporary file open
  // for writing until it is renamed, and then this open fails with a sharing violation
  // and the file is left. A killed run holds nothing.
  DWORD code = 0;
  const Handle file(open_in(folder, name, length, DELETE | READ_CONTROL | FILE_READ_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_DELETE, FILE_OPEN, FILE_NON_DIRECTORY_FILE,
                            code));
  if (!file.valid()) return;
  FILE_BASIC_INFO basic{};
  FILE_STANDARD_INFO standard{};
  if (!GetFileInformationByHandleEx(file.get(), FileBasicInfo, &basic, sizeof basic) ||
      !GetFileInformationByHandleEx(file.get(), FileStandardInfo, &standard, sizeof standard))
    return;
  LeftoverFacts facts;
  const bool plain =
      (basic.FileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) == 0 &&
      GetFileType(file.get()) == FILE_TYPE_DISK;
  facts.kind = plain ? EntryKind::kRegular : EntryKind::kOther;
  facts.links = standard.NumberOfLinks;
  facts.runners = owned(file.get());
  // A copied file keeps its last write and is made anew: whichever is later.
  facts.written = since_1970(basic.CreationTime.QuadPart > basic.LastWriteTime.QuadPart
                                 ? basic.CreationTime.QuadPart
                                 : basic.LastWriteTime.QuadPart);
  if (!judge.clear(facts)) return;
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = TRUE;
  SetFileInformationByHandle(file.get(), FileDispositionInfo, &disposition, sizeof disposition);
}

}  // namespace

bool owned_by_this_run(HANDLE h) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR security = nullptr;
  if (GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                      nullptr, &security) != ERROR_SUCCESS)
    return false;
  bool same = false;
  HANDLE token = nullptr;
  if (owner != nullptr && OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    alignas(TOKEN_USER) unsigned char buffer[SECURITY_MAX_SID_SIZE + sizeof(TOKEN_USER)];
    DWORD size = 0;
    if (GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size))
      same = EqualSid(owner, reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid) != FALSE;
    if (!same && GetTokenInformation(token, TokenOwner, buffer, sizeof buffer, &size))
      same = EqualSid(owner, reinterpret_cast<TOKEN_OWNER*>(buffer)->Owner) != FALSE;
    CloseHandle(token);
  }
  LocalFree(security);
  return same;
}

void clear_leftovers(HANDLE held, LeftoverJudge& judge, bool (*owned)(HANDLE)) {
  // The same folder again, by its handle (an empty name relative to it), to be listed.
  DWORD code = 0;
  const Handle listed(
      open_in(held, L"", 0, FILE_LIST_DIRECTORY, kShareAll, FILE_OPEN, FILE_DIRECTORY_FILE, code));
  if (!listed.valid()) return;
  const HANDLE folder = listed.get();
  // The folder's names a bufferful at a time, from its start; each entry's name follows
  // its head, and the next entry is |NextEntryOffset| bytes on.
  alignas(FILE_ID_BOTH_DIR_INFO) unsigned char buffer[16 * 1024];
  FILE_INFO_BY_HANDLE_CLASS kind = FileIdBothDirectoryRestartInfo;
  while (GetFileInformationByHandleEx(folder, kind, buffer, sizeof buffer)) {
    kind = FileIdBothDirectoryInfo;
    for (std::size_t at = 0;;) {
      const auto* entry = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(buffer + at);
      const std::size_t length = entry->FileNameLength / sizeof(wchar_t);
      if ((entry->FileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
          is_temporary_name(entry->FileName, length))
        clear_one(folder, entry->FileName, length, judge, owned);
      if (entry->NextEntryOffset == 0) break;
      at += entry->NextEntryOffset;
    }
  }
}
