// Clearing what killed runs left (windows/leftovers.h).
#include "platform/windows/leftovers.h"

#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>

#include <cstddef>
#include <cwchar>

#include "platform/windows/files.h"
#include "platform/windows/native.h"

namespace {

constexpr wchar_t kStem[] = L".brevonta-";
constexpr std::size_t kStemLength = sizeof kStem / sizeof kStem[0] - 1;
constexpr std::size_t kRandomLength = 6;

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

namespace {

// Removes the leftover |name| in |folder| if it is one of this run's user's from
// before |start|.
void clear_one(HANDLE folder, const wchar_t* name, std::size_t length, const FILETIME& start,
               bool (*owned)(HANDLE)) {
  DWORD code = 0;
  const Handle file(open_in(folder, name, length, DELETE | READ_CONTROL | FILE_READ_ATTRIBUTES,
                            kShareAll, FILE_OPEN, FILE_NON_DIRECTORY_FILE, code));
  if (!file.valid()) return;
  FILE_BASIC_INFO basic{};
  if (!GetFileInformationByHandleEx(file.get(), FileBasicInfo, &basic, sizeof basic)) return;
  if ((basic.FileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0)
    return;
  // Made and last written before the run began: no running run's, which writes its
  // file as soon as it has made it.
  const LONGLONG made = basic.CreationTime.QuadPart > basic.LastWriteTime.QuadPart
                            ? basic.CreationTime.QuadPart
                            : basic.LastWriteTime.QuadPart;
  const LONGLONG began = static_cast<LONGLONG>(
      (static_cast<ULONGLONG>(start.dwHighDateTime) << 32) | start.dwLowDateTime);
  if (made >= began || !owned(file.get())) return;
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = TRUE;
  SetFileInformationByHandle(file.get(), FileDispositionInfo, &disposition, sizeof disposition);
}

}  // namespace

bool run_start(FILETIME& start) {
  FILETIME exited, kernel, user;
  return GetProcessTimes(GetCurrentProcess(), &start, &exited, &kernel, &user) != FALSE;
}

bool is_leftover_name(const wchar_t* name, std::size_t length) {
  if (length != kStemLength + kRandomLength || std::wcsncmp(name, kStem, kStemLength) != 0)
    return false;
  for (std::size_t i = kStemLength; i < length; ++i) {
    const wchar_t c = name[i];
    if (!((c >= L'a' && c <= L'z') || (c >= L'0' && c <= L'9'))) return false;
  }
  return true;
}

void clear_leftovers(HANDLE held, const FILETIME& start) {
  clear_leftovers(held, start, owned_by_this_run);
}

void clear_leftovers(HANDLE held, const FILETIME& start, bool (*owned)(HANDLE)) {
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
          is_leftover_name(entry->FileName, length))
        clear_one(folder, entry->FileName, length, start, owned);
      if (entry->NextEntryOffset == 0) break;
      at += entry->NextEntryOffset;
    }
  }
}
