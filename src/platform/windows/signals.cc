// Ctrl-C, Ctrl-Break, a closed console window, a log-off or a shut-down: the handler
// runs on a thread of its own while the run goes on, cleans up and ends the process as
// Windows ends it on Ctrl-C.
#include "platform/signals.h"

#include <windows.h>

#include <atomic>
#include <cwchar>

#include "platform/windows/win32.h"

namespace {

SRWLOCK g_lock = SRWLOCK_INIT;
WidePath g_temporary;
std::atomic<bool> g_have_temporary{false};
std::atomic<void (*)()> g_restore{nullptr};

BOOL WINAPI on_console_event(DWORD event) {
  (void)event;
  // Held for good: a temporary file being made is registered first, and none is made
  // after this.
  AcquireSRWLockExclusive(&g_lock);
  if (g_have_temporary) DeleteFileW(g_temporary.text);
  if (void (*restore)() = g_restore.load()) restore();
  // Not ExitProcess: it would flush the C library's streams, whose locks the main thread
  // may hold right now. What is buffered is lost, as when a signal ends a run elsewhere.
  TerminateProcess(GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
  return TRUE;
}

}  // namespace

CleanupLock::CleanupLock() {
  AcquireSRWLockExclusive(&g_lock);
}

CleanupLock::~CleanupLock() {
  ReleaseSRWLockExclusive(&g_lock);
}

void install_signal_handlers() {
  // Ctrl-C stays ignored where whoever started the run had it ignored: Windows then
  // calls no handler for it.
  SetConsoleCtrlHandler(on_console_event, TRUE);
}

void set_cursor_escapes(const char* show, const char* hide) {
  // The console gives itself back (set_console_restore), by VT sequences or through the
  // console API, whichever it was driven with; and a Windows console has no stop.
  (void)show;
  (void)hide;
}

bool set_temporary_file_wide(const wchar_t* path) {
  const std::size_t length = std::wcslen(path);
  if (length >= WidePath::kCapacity) return false;
  g_have_temporary = false;
  std::wmemcpy(g_temporary.text, path, length + 1);
  g_have_temporary = true;
  return true;
}

void clear_temporary_file() {
  g_have_temporary = false;
}

void set_console_restore(void (*restore)()) {
  g_restore = restore;
}
