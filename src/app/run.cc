#include "app/run.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "app/console.h"
#include "app/identity.h"
#include "bulletin/writer.h"
#include "log/scanner.h"
#include "log/usage_grid.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/event_log.h"
#include "platform/file_rules.h"
#include "platform/files.h"
#include "platform/run_watch.h"
#include "platform/signals.h"
#include "platform/terminal.h"
#include "read/log_reader.h"

namespace {

char upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// How a privileged run that leaves a name alone ends its message. Windows cannot take
// the board account's rights without its password: the run should be that account's.
#ifdef _WIN32
constexpr char kReadsNothing[] =
    "; run elevated, brevonta reads nothing there: run it as the board's account.\n";
constexpr char kWritesNothing[] =
    "; run elevated, brevonta writes nothing there: run it as the board's account.\n";
#else
constexpr char kReadsNothing[] = "; run as root, brevonta reads nothing there.\n";
constexpr char kWritesNothing[] = "; run as root, brevonta writes nothing there.\n";
#endif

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

  // Run as root, a name is in others' hands: the file is left alone.
  int not_as_root(const char* name, const char* why, Way way) {
    begin();
    add("ERROR: file \"");
    add(name);
    add("\" ");
    add(why);
    add(way == Way::kLog ? kReadsNothing : kWritesNothing);
    return finish();
  }

  // What became of the file |name|, the run's |way|, when it did not go as it should.
  int outcome(const char* name, Way way, const WriteResult& r) {
    switch (r.outcome) {
      case WriteOutcome::kWritten:
        break;
      case WriteOutcome::kCannotOpen:
        return way == Way::kLog ? cannot_open(name, "rt", false) : cannot_open(name, "wt", true);
      case WriteOutcome::kIsTheLog:
        return same_file(name);
      case WriteOutcome::kCannotCheck:
        return failed(name, kCannotCompare, r.error);
      case WriteOutcome::kFailed:
        return failed(name, "could not be written", r.error);
      case WriteOutcome::kOpenFolder:
      case WriteOutcome::kTwoUsers:
      case WriteOutcome::kOtherUserThanLog:
      case WriteOutcome::kManyLinks:
      case WriteOutcome::kCannotBecome:
        return not_as_root(name, refusal_text(r.outcome), way);
      case WriteOutcome::kNoRights:
        return failed(name,
                      way == Way::kLog
                          ? "could not be read with the rights of its folder's owner"
                          : "could not be written with the rights of its folder's owner",
                      r.error);
    }
    return kExitFailed;
  }

  // A name that the command line held as no valid text, shown as it was given.
  int not_text(const char* name) {
    begin();
    add("ERROR: file \"");
    add(name);
    add("\" has a name that is not valid UTF-16; nothing is opened.\n");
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

// Scans the log into |grid|; the errno of a failed read, or 0.
int scan(FileHandle log_file, const Date& now, UsageGrid& grid) {
  // The reader's helper threads have ended when it goes.
  const std::unique_ptr<LogReader> reader = open_log_reader(log_file);
  scan_log(*reader, now, grid);
  return reader->error();
}

// The bulletin CON: standard output, which may itself be the log
// ("brevonta board.log CON >> board.log").
int show_on_console(Console& console, Report& report, const char* name, const char* text,
                    std::size_t size, const FileId& log) {
  FileInfo out_info;
  int error = 0;
  if (!standard_output_info(out_info, error)) return report.failed(name, kCannotCompare, error);
  if (out_info.regular && out_info.id == log) return report.same_file(name);
  error = console.write_bulletin(text, size);
  return error == 0 ? kExitOk : report.failed(name, "could not be written", error);
}

}  // namespace

const char* refusal_text(WriteOutcome outcome) {
  switch (outcome) {
    case WriteOutcome::kOpenFolder:
      return "is reached through a folder that others may write";
    case WriteOutcome::kTwoUsers:
      return "is reached through the names of two users";
    case WriteOutcome::kOtherUserThanLog:
      return "is in another user's hands than the log";
    case WriteOutcome::kManyLinks:
      return "has more than one link in a folder that others may write";
    case WriteOutcome::kCannotBecome:
      return "is in a user's hands, and this system cannot take their rights";
    default:
      return nullptr;
  }
}

bool is_console_name(const char* name) {
  return upper(name[0]) == 'C' && upper(name[1]) == 'O' && upper(name[2]) == 'N' && name[3] == '\0';
}

int run(int argc, char** argv, int not_text) {
  // A run as root goes on in a child that a parent of root's watches, so that it ends
  // by itself whatever its files turn out to be. It forks first: the parent has done
  // nothing of the run's and holds nothing of it.
  const int watched = argc >= 3 ? watch_over_privileged_run(argv[1]) : 0;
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
  const bool named_console = bulletin_name != nullptr && is_console_name(bulletin_name);
  if (argc < 3) {
    show_banner(console);
    return usage(console);
  }

  const char* log_name = argv[1];
  int error = 0;
  // What ends the run before either name is looked at: a name that is not text, which
  // would reach another file, or a watched run that had to be given up.
  if ((not_text == 1 || not_text == 2) || watched != 0) {
    Report report(console, !named_console);
    if (!named_console) show_banner(console);
    if (watched == 0) return report.not_text(argv[not_text]);
    return report.failed(log_name, "could not be read under a time limit", watched);
  }
  // Whose run it is, before either file is opened; then the log, as that user. A
  // bulletin that turns out to be standard output is the console's, as CON is.
  const std::unique_ptr<FilePrimitives> system = system_file_primitives();
  FileRules files(*system);
  const StartResult start = files.start(log_name, named_console ? nullptr : bulletin_name);
  const bool to_file = !named_console && !start.bulletin_is_output;
  if (to_file) show_banner(console);
  Report report(console, to_file);
  if (start.result.outcome != WriteOutcome::kWritten)
    return report.outcome(start.way == Way::kLog ? log_name : bulletin_name, start.way,
                          start.result);
  const StartResult taken = files.take_rights();
  if (taken.result.outcome != WriteOutcome::kWritten)
    return report.outcome(taken.way == Way::kLog ? log_name : bulletin_name, taken.way,
                          taken.result);
  WriteResult opened{};
  const FileHandle log_file = files.open_log(opened);
  if (log_file == kNoFile) return report.outcome(log_name, Way::kLog, opened);

  UsageGrid grid;
  const int read_error = scan(log_file, now, grid);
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

  if (!to_file) return show_on_console(console, report, bulletin_name, text, size, log_info.id);

  const WriteResult written = files.write_bulletin(text, size, log_info.id);
  if (written.outcome != WriteOutcome::kWritten)
    return report.outcome(bulletin_name, Way::kBulletin, written);

  console.write(Console::kGreen, "\xFE");
  console.print("\n");
  return kExitOk;
}
