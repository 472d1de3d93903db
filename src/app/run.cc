#include "app/run.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "app/console.h"
#include "app/identity.h"
#include "bulletin/writer.h"
#include "log/scanner.h"
#include "log/usage_grid.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/event_log.h"
#include "platform/files.h"
#include "platform/signals.h"
#include "platform/terminal.h"
#include "read/log_reader.h"

namespace {

char upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// The message of a run that cannot tell whether the bulletin is the log.
constexpr char kCannotCompare[] = "could not be compared with the log";

// The banner row, " [.] brevonta v3.11 - <notice> ", with the cursor left on the dot so
// that the status mark replaces it. After Ctrl-Z and fg it is drawn again below what the
// shell wrote meanwhile, so that the mark still lands in it.
void show_banner(Console& console) {
  char text[64];
  console.begin_redrawn_line();
  console.print("\n");
  console.write(Console::kDarkGrey, " [\xFA] ");
  std::snprintf(text, sizeof text, "%s %s", kProgramName, kVersion);
  console.write(Console::kLightMagenta, text);
  console.write(Console::kLightGrey, " - ");
  std::snprintf(text, sizeof text, "%s ", kNotice);
  console.write(Console::kWhite, text);
  console.move_to_column(3);
  console.end_redrawn_line();  // and shown while a slow log is opened and read
}

// Everything the run needs to report a failure the same way each time. The message is
// made whole first, then goes to standard error and, off a console on Windows, to the
// Application log (platform/event_log.h).
class Report {
 public:
  Report(Console& console, bool to_file) : console_(console), to_file_(to_file) {}

  int cannot_open(const char* name, const char* mode, bool upper_case) {
    begin();
    add("ERROR: file \"");
    if (upper_case) {
      add_upper(name);
    } else {
      add(name);
    }
    add("\" doesn't feel like being opened for \"");
    add(mode);
    add("\" at the moment.\n");
    return finish();
  }

  int failed(const char* name, const char* what, int error) {
    char words[512];
    begin();
    add("ERROR: file \"");
    add(name);
    add("\" ");
    add(what);
    add(": ");
    add(error_text(error, words, sizeof words));
    add(".\n");
    return finish();
  }

  // Run as root, the bulletin's name is in others' hands: it is left alone.
  int not_as_root(const char* name, const char* why) {
    begin();
    add("ERROR: file \"");
    add(name);
    add("\" ");
    add(why);
    add("; run as root, brevonta writes nothing there.\n");
    return finish();
  }

  int same_file(const char* name) {
    begin();
    add("ERROR: file \"");
    add(name);
    add("\" is the log itself; it is left as it was, and no bulletin is written.\n");
    return finish();
  }

 private:
  void begin() { length_ = 0; }

  void add(const char* text) {
    const std::size_t n = std::min(std::strlen(text), kCapacity - 1 - length_);
    std::memcpy(message_ + length_, text, n);
    length_ += n;
  }

  // |name| with its letters a-z in upper case.
  void add_upper(const char* name) {
    for (const char* s = name; *s != '\0' && length_ < kCapacity - 1; ++s) {
      message_[length_++] = upper(*s);
    }
  }

  // The red mark in the banner, when there is a banner; then standard error gets the
  // message, after everything written before it.
  int finish() {
    message_[length_] = '\0';
    if (to_file_) {
      console_.write(Console::kRed, "\xFE\n");
      console_.print("\n");
    }
    console_.flush();
    write_error_text(message_);
    record_failure(message_);
    return kExitFailed;
  }

  // A message holds one name from the command line, which no system makes longer than
  // this (Linux: 128 KiB an argument; Windows: 32,767 UTF-16 units a command line),
  // and fixed words of less than 512 bytes.
  static constexpr std::size_t kCapacity = 128 * 1024 + 1024;
  static char message_[kCapacity];
  std::size_t length_ = 0;

  Console& console_;
  bool to_file_;
};

char Report::message_[Report::kCapacity];

int usage(Console& console) {
  char text[128];
  console.write(Console::kYellow, "\xFE\n");
  console.print("\n");
  console.print("usage: ");
  std::snprintf(text, sizeof text, "%s <bbbs logfile> <bulletin>\n", kProgramName);
  console.write(Console::kYellow, text);
  console.print("\n");
  std::snprintf(text, sizeof text,
                "%s creates a graphical bulletin based on your system's usage.\n", kProgramName);
  console.print(text);
  return kExitUsage;
}

}  // namespace

bool is_console_name(const char* name) {
  return upper(name[0]) == 'C' && upper(name[1]) == 'O' && upper(name[2]) == 'N' && name[3] == '\0';
}

int run(int argc, char** argv) {
  // The console gives the cursor back and leaves no colour in force at every end.
  install_signal_handlers();
  Console console(detect_console());
  // Only the version: nothing else is drawn, and the cursor is left as it is.
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    char text[64];
    std::snprintf(text, sizeof text, "%s %s\n", kProgramName, kVersion);
    console.print(text);
    return kExitOk;
  }
  console.hide_cursor();
  const Date now = today();

  const char* bulletin_name = argc >= 3 ? argv[2] : nullptr;
  // The board's own convention: a bulletin named CON goes to the console, and then
  // neither banner nor marks are shown.
  const bool to_file = bulletin_name == nullptr || !is_console_name(bulletin_name);
  if (to_file) show_banner(console);
  if (argc < 3) return usage(console);

  Report report(console, to_file);
  const char* log_name = argv[1];
  int error = 0;
  const FileHandle log_file = open_for_reading(log_name, error);
  if (log_file == kNoFile) return report.cannot_open(log_name, "rt", false);

  UsageGrid grid;
  int read_error = 0;
  {
    // The reader's helper threads have ended when it goes.
    const std::unique_ptr<LogReader> reader = open_log_reader(log_file);
    scan_log(*reader, now, grid);
    read_error = reader->error();
  }
  // A failed read ends the scan like the end of the log; the bulletin it would give is
  // not the log's, so none is written.
  if (read_error != 0) {
    close_file(log_file);
    return report.failed(log_name, "could not be read", read_error);
  }

  char text[kBulletinCapacity];
  const std::size_t size = render_bulletin(grid, kIdentity, text, sizeof text);

  // The log must never be overwritten: whatever the bulletin turns out to be is compared
  // with it first, and what cannot be compared is not written.
  FileInfo log_info;
  if (!file_info(log_file, log_info, error)) {
    close_file(log_file);
    return report.failed(bulletin_name, kCannotCompare, error);
  }
  close_file(log_file);

  if (!to_file) {
    // Standard output may itself be the log: "brevonta board.log CON >> board.log".
    FileInfo out_info;
    if (!standard_output_info(out_info, error))
      return report.failed(bulletin_name, kCannotCompare, error);
    if (out_info.regular && out_info.id == log_info.id) return report.same_file(bulletin_name);
    const int write_error = console.write_bulletin(text, size);
    return write_error == 0 ? kExitOk
                            : report.failed(bulletin_name, "could not be written", write_error);
  }

  const WriteResult written = write_bulletin_file(bulletin_name, text, size, log_info.id);
  switch (written.outcome) {
    case WriteOutcome::kWritten:
      break;
    case WriteOutcome::kCannotOpen:
      return report.cannot_open(bulletin_name, "wt", true);
    case WriteOutcome::kIsTheLog:
      return report.same_file(bulletin_name);
    case WriteOutcome::kCannotCheck:
      return report.failed(bulletin_name, kCannotCompare, written.error);
    case WriteOutcome::kFailed:
      return report.failed(bulletin_name, "could not be written", written.error);
    case WriteOutcome::kOpenFolder:
      return report.not_as_root(bulletin_name, "is reached through a folder that others may write");
    case WriteOutcome::kTwoUsers:
      return report.not_as_root(bulletin_name, "is reached through the names of two users");
    case WriteOutcome::kNoRights:
      return report.failed(bulletin_name,
                           "could not be written with the rights of its folder's owner",
                           written.error);
  }

  console.write(Console::kGreen, "\xFE");
  console.print("\n");
  return kExitOk;
}
