// One Application log entry for a failed run that nobody sees on a console
// (console_sight.h), through ReportEventW.
//
// The entry's text is the message itself, as the one insertion string of message
// MSG_RUN_FAILED ("%1") in the program's own message table (messages.mc). Event Viewer
// finds that table through the source's registration (EventMessageFile, the README's
// install step, made once by an administrator). Without it the entry is written all the
// same, and Event Viewer shows the message after its note that the description of
// event 1 cannot be found.
#include "platform/event_log.h"

#include <windows.h>

#include <cstring>

#include "messages.h"  // made by windmc from messages.mc
#include "platform/windows/console_sight.h"

namespace {

// ReportEventW takes insertion strings of up to 31,839 characters.
constexpr int kMaxEventText = 31839;

}  // namespace

ConsoleSight console_sight() {
  ConsoleSight sight;
  const HANDLE error_output = GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  sight.error_on_console = error_output != nullptr && error_output != INVALID_HANDLE_VALUE &&
                           GetConsoleMode(error_output, &mode);
  USEROBJECTFLAGS flags{};
  DWORD size = 0;
  const HWINSTA station = GetProcessWindowStation();
  sight.visible_station =
      station != nullptr &&
      GetUserObjectInformationW(station, UOI_FLAGS, &flags, sizeof flags, &size) &&
      (flags.dwFlags & WSF_VISIBLE) != 0;
  // In Windows Terminal this is its pseudo window, which is shown while the terminal is.
  const HWND window = GetConsoleWindow();
  sight.shown_window = window != nullptr && IsWindowVisible(window);
  return sight;
}

void record_failure(const char* message) {
  record_failure_in_sight(message, console_sight());
}

bool record_failure_in_sight(const char* message, const ConsoleSight& sight) {
  if (sight.error_on_console && sight.visible_station && sight.shown_window)
    return false;  // the sysop reads it on the console
  std::size_t size = std::strlen(message);
  if (size > 0 && message[size - 1] == '\n') --size;
  // One message from one run: room for the longest one that fits an entry.
  static wchar_t text[kMaxEventText + 1];
  const int length = static_cast<int>(size);  // a message holds one name of the command line
  int units =
      length == 0 ? 0 : MultiByteToWideChar(CP_UTF8, 0, message, length, text, kMaxEventText);
  if (units == 0 && length > 0) {
    // A name of tens of thousands of characters: the entry keeps what fits, marked cut.
    // Each byte gives at most one UTF-16 unit.
    units = MultiByteToWideChar(CP_UTF8, 0, message, kMaxEventText - 3, text, kMaxEventText - 3);
    if (units > 0) {
      std::memcpy(text + units, L"...", 3 * sizeof(wchar_t));
      units += 3;
    }
  }
  text[units] = L'\0';
  const HANDLE source = RegisterEventSourceW(nullptr, L"brevonta");
  if (source == nullptr) return false;
  const wchar_t* strings[] = {text};
  const bool written = ReportEventW(source, EVENTLOG_ERROR_TYPE, 0, MSG_RUN_FAILED, nullptr, 1, 0,
                                    strings, nullptr) != FALSE;
  DeregisterEventSource(source);
  return written;
}
