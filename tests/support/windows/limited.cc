// brevonta-limited [--no-window] PROGRAM [ARGUMENTS...]: runs the program with the
// limited token that this process's elevated one is linked to (or with this process's
// own, where it is not elevated), with the same standard streams, and ends with its exit
// status. A task of the board's account runs so; under wine every process started from
// Linux is elevated. With --no-window the program gets a console of its own without a
// window (CREATE_NO_WINDOW), its standard streams on it, as a task's hidden console.
#include <windows.h>

#include <cwchar>

int wmain() {
  // What follows this program's own name on its command line, as it stands.
  const wchar_t* rest = GetCommandLineW();
  if (*rest == L'"') {
    ++rest;
    while (*rest != L'\0' && *rest != L'"') ++rest;
    if (*rest == L'"') ++rest;
  } else {
    while (*rest != L'\0' && *rest != L' ' && *rest != L'\t') ++rest;
  }
  while (*rest == L' ' || *rest == L'\t') ++rest;
  DWORD how = 0;
  constexpr wchar_t kNoWindow[] = L"--no-window ";
  if (std::wcsncmp(rest, kNoWindow, std::wcslen(kNoWindow)) == 0) {
    how = CREATE_NO_WINDOW;
    rest += std::wcslen(kNoWindow);
  }
  if (*rest == L'\0') return 127;
  static wchar_t line[32768];
  if (std::wcslen(rest) >= sizeof line / sizeof line[0]) return 127;
  std::wcscpy(line, rest);

  HANDLE own = nullptr, primary = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &own)) return 127;
  TOKEN_ELEVATION_TYPE type = TokenElevationTypeDefault;
  DWORD size = 0;
  if (GetTokenInformation(own, TokenElevationType, &type, sizeof type, &size) &&
      type == TokenElevationTypeFull) {
    TOKEN_LINKED_TOKEN linked{};
    if (!GetTokenInformation(own, TokenLinkedToken, &linked, sizeof linked, &size) ||
        !DuplicateTokenEx(linked.LinkedToken, MAXIMUM_ALLOWED, nullptr, SecurityImpersonation,
                          TokenPrimary, &primary))
      return 127;
    CloseHandle(linked.LinkedToken);
  }
  CloseHandle(own);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION child{};
  const BOOL started = primary != nullptr
                           ? CreateProcessAsUserW(primary, nullptr, line, nullptr, nullptr, TRUE,
                                                  how, nullptr, nullptr, &startup, &child)
                           : CreateProcessW(nullptr, line, nullptr, nullptr, TRUE, how, nullptr,
                                            nullptr, &startup, &child);
  if (!started) return 127;
  WaitForSingleObject(child.hProcess, INFINITE);
  DWORD status = 127;
  GetExitCodeProcess(child.hProcess, &status);
  return static_cast<int>(status);
}
