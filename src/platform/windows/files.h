// The Windows primitives of a run's files (platform/file_primitives.h): the steps of
// the portable walk (platform/walk.h) and what acts on its ends, which the portable
// rules (platform/file_rules.h) run over; and what they ask of a file's security,
// behind a class of its own so that a test can say what wine cannot show.
//
// Each name is looked up by handle in the folder before it (NtCreateFile with
// RootDirectory, FILE_OPEN_REPARSE_POINT and, where the system has it,
// OBJ_DONT_REPARSE), so that the system follows no junction or symbolic link by
// itself; a link's text means what NT makes of it (windows/reparse.h). What Windows
// alone has is here: device names (only a bare one is a device, opened whole), the
// reparse tags (a name surrogate is a link; any other reparse point, a file of the
// cloud's, is opened through its filter), and shares: on another machine's volume no
// reparse point is taken at all. What the walk found is acted on by its handles: the
// file is opened again by its handle (ReOpenFile); a name in the held folder is used
// only to make a new one and to rename the temporary file into place.
//
// An elevated run (a token with elevation, or SYSTEM) is judged by the rules: the
// system's names are those whose owner and writers are Administrators, SYSTEM or
// TrustedInstaller alone, on this machine's own volumes. Windows cannot become another
// user without their password, so become() is kNotOffered, and an elevated run refuses
// every name in a user's hands. A name that more than one account may move or remove
// (or, for a link, rewrite) is held by kSeveralUsers: the rules refuse such a link, and
// such a name in a folder where others may add names, as in no one user's hands.
// RedirectionGuard is turned on for it where the system has it.
//
// One WindowsFiles serves one run, from one thread, as FilePrimitives says.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

#include "platform/file_primitives.h"
#include "platform/windows/handle.h"
#include "platform/windows/win32.h"

// What the rules need to know of the security of what a walk opened. The run asks the
// system (system_security()); a test answers for it.
class Security {
 public:
  // Whether the run has an elevated token, or is SYSTEM.
  virtual bool elevated() = 0;
  // The facts of the folder open as |folder| (READ_CONTROL): its owner, and who besides
  // the system may put names in it or take them out.
  virtual FolderFacts folder_facts(HANDLE folder) = 0;
  // Who may change the name open as |entry| (READ_CONTROL): move or remove it, or for a
  // link also its text. kSystemUser, one user, or kSeveralUsers.
  virtual UserId holder(HANDLE entry, bool link) = 0;
  // Whether the folder open as |folder| is on another machine's volume (a share, as
  // FILE_REMOTE_DEVICE says): its links are the server's, and so are the SIDs of its
  // Administrators and SYSTEM. The system's answer unless a test gives another.
  virtual bool remote(HANDLE folder);

 protected:
  ~Security() = default;
};

// The system's answers.
Security& system_security();

// Turns on RedirectionGuard for the process where the system has it; false where it
// could not (that is no error).
bool enable_redirection_guard();

struct WindowsReplace;

// How long a pipe or device bulletin of an elevated run may take no bytes before the run
// gives it up, as on POSIX systems.
inline constexpr unsigned kBulletinStallMs = 30000;

class WindowsFiles final : public FilePrimitives {
 public:
  explicit WindowsFiles(Security& security);
  // With another limit for a stalled bulletin, for a test.
  WindowsFiles(Security& security, unsigned stall_ms);
  ~WindowsFiles() override;
  WindowsFiles(const WindowsFiles&) = delete;
  WindowsFiles& operator=(const WindowsFiles&) = delete;

  // The walk's steps (walk.cc).
  PathChar separator() const override { return L'\\'; }
  int link_limit() const override;
  Seen take_name(const char* name, WalkPath& path) override;
  Seen open_start(const WalkPath& path, std::size_t& rest, WalkFolder& start, WalkEntry& whole,
                  bool judging) override;
  Seen look_up(const WalkFolder& folder, const PathChar* name, bool last, WalkEntry& entry,
               bool judging) override;
  Seen read_link(const WalkFolder& folder, const WalkEntry& link, const WalkPath& path,
                 std::size_t name_at, WalkPath& text, bool& from_root) override;
  Seen go_into(WalkEntry& entry, WalkFolder& into, bool judging) override;

  // The run (files.cc).
  bool privileged() override;
  std::int64_t run_started() override;
  Seen become(UserId user, WalkEnd* bulletin) override;
  FileHandle open_found_log(const WalkEnd& found, bool without_waiting, FileInfo& info,
                            Seen& seen) override;
  void clear_leftovers(const WalkEnd& found, LeftoverJudge& judge) override;

  // The bulletin (replace.cc).
  Seen check_writable(const WalkEnd& found) override;
  Seen make_temporary(const WalkEnd& found) override;
  Seen fill_temporary(const WalkEnd& found, const char* data, std::size_t size) override;
  Seen commit(WalkEnd& found) override;
  void discard(const WalkEnd& found) override;
  Seen open_in_place(WalkEnd& found, bool create, HeldFile& file, FileInfo& info) override;
  Seen ready_in_place(HeldFile& file, const FileInfo& info, bool bounded) override;
  Seen write_in_place(HeldFile& file, const char* data, std::size_t size, bool bounded) override;

 private:
  // What the rules are told of a folder or a name: on another machine's volume the
  // system's SIDs are the server's, and what they hold is in no one user's hands here.
  FolderFacts folder_facts(HANDLE folder, bool remote);
  UserId holder(HANDLE entry, bool link, bool remote);

  Security& security_;
  WindowsReplace* replace_;
};
