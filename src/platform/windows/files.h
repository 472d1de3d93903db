// The Windows primitives of a run's files (platform/file_primitives.h), which the
// portable rules (platform/file_rules.h) run over, and what they ask of a file's
// security, behind a class of its own so that a test can say what wine cannot show.
//
// Every name is walked one name at a time by handle: each opened relative to the
// folder before it (NtCreateFile with RootDirectory) with FILE_OPEN_REPARSE_POINT, so
// that the system follows no junction or symbolic link by itself; a link's text takes
// its place in the path, which is walked again from its root. The log is opened, and
// the bulletin's temporary file made and renamed, relative to the folder handle the
// walk holds, whatever happens to the path meanwhile.
//
// An elevated run (a token with elevation, or SYSTEM) is judged by the rules: the
// system's names are those whose owner and writers are Administrators, SYSTEM or
// TrustedInstaller alone. Windows cannot become another user without their password,
// so become() always fails with ENOSYS, and an elevated run refuses every name in a
// user's hands. A name that more than one account may move or remove (or, for a link,
// rewrite) is held by kSeveralUsers: the rules refuse such a link, and such a name in a
// folder where others may add names, as in no one user's hands.
// RedirectionGuard is turned on for it where the system has it.
//
// One WindowsFiles serves one run, from one thread, as FilePrimitives says.
#pragma once

#include <windows.h>

#include <cstddef>

#include "platform/file_primitives.h"
#include "platform/windows/win32.h"

// An open handle that closes itself.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  ~Handle() { reset(); }
  Handle(Handle&& other) noexcept : h_(other.release()) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  HANDLE get() const { return h_; }
  bool valid() const { return h_ != nullptr; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void reset(HANDLE h = nullptr) {
    if (h_ != nullptr) CloseHandle(h_);
    h_ = h == INVALID_HANDLE_VALUE ? nullptr : h;
  }

 private:
  HANDLE h_ = nullptr;
};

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

struct WindowsWalk;
struct WindowsReplace;

// How long a pipe or device bulletin of an elevated run may take no bytes before the run
// gives it up, as on POSIX systems.
inline constexpr unsigned kBulletinStallMs = 30000;

class WindowsFiles final : public FilePrimitives {
 public:
  explicit WindowsFiles(Security& security);
  // With another limit for a stalled bulletin, for a test.
  WindowsFiles(Security& security, unsigned stall_ms);
  ~WindowsFiles();
  WindowsFiles(const WindowsFiles&) = delete;
  WindowsFiles& operator=(const WindowsFiles&) = delete;

  bool privileged() override;
  WalkEnd walk(Way way, const char* name, WalkJudge& judge) override;
  int become(UserId user) override;
  FileHandle open_found_log(bool without_waiting, FileInfo& info, int& error) override;
  int check_writable() override;
  int make_temporary() override;
  int fill_temporary(const char* data, std::size_t size) override;
  int commit() override;
  void discard() override;
  WriteResult write_in_place(const char* data, std::size_t size, const FileId& log, bool create,
                             bool give_up) override;

 private:
  WindowsWalk& bulletin() { return *ways_[static_cast<int>(Way::kBulletin)]; }

  Security& security_;
  WindowsWalk* ways_[2];
  WindowsReplace* replace_;
};
