// The POSIX primitives of a run's files (platform/file_primitives.h): the walk's steps
// (posix/walk_steps.cc), the clearing of what killed runs left (posix/leftovers.cc), and
// what is done to the files the walks found (posix/files.cc). Folders and entries are
// held as O_PATH descriptors, looked up with O_NOFOLLOW relative to the folder before.
//
// One PosixFiles serves one run, from one thread.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "platform/file_primitives.h"
#include "platform/posix/descriptor.h"

// Which file a stat tells of.
FileId id_of(const struct stat& st);

class PosixFiles final : public FilePrimitives {
 public:
  PosixFiles();

  PathChar separator() const override { return '/'; }
  int link_limit() const override { return 40; }  // as many as the kernel follows
  Seen take_name(const char* name, WalkPath& path) override;
  Seen open_start(const WalkPath& path, std::size_t& rest, WalkFolder& start, WalkEntry& whole,
                  bool judging) override;
  Seen look_up(const WalkFolder& folder, const PathChar* name, bool last, WalkEntry& entry,
               bool judging) override;
  Seen read_link(const WalkFolder& folder, const WalkEntry& link, const WalkPath& path,
                 std::size_t name_at, WalkPath& text, bool& from_root) override;
  Seen go_into(WalkEntry& entry, WalkFolder& into, bool judging) override;

  bool privileged() override;
  std::int64_t run_started() override { return started_; }
  Seen become(UserId user, WalkEnd* bulletin) override;
  FileHandle open_found_log(const WalkEnd& found, bool without_waiting, FileInfo& info,
                            Seen& seen) override;
  Seen check_writable(const WalkEnd& found) override;
  void clear_leftovers(const WalkEnd& found, LeftoverJudge& judge) override;
  Seen make_temporary(const WalkEnd& found) override;
  Seen fill_temporary(const WalkEnd& found, const char* data, std::size_t size) override;
  Seen commit(WalkEnd& found) override;
  void discard(const WalkEnd& found) override;
  Seen open_in_place(WalkEnd& found, bool create, HeldFile& file, FileInfo& info) override;
  Seen ready_in_place(HeldFile& file, const FileInfo& info, bool bounded) override;
  Seen write_in_place(HeldFile& file, const char* data, std::size_t size, bool bounded) override;

 private:
  int lock_temporary(int folder);

  // What the last look-up saw of the name, for go_into: a folder's facts need its group.
  struct stat looked_ {};
  std::int64_t started_ = 0;
  Descriptor temporary_;
  // A second descriptor of the temporary file's, which holds its lock until the rename:
  // a run beside this one sees that it is no leftover.
  Descriptor temporary_lock_;
  char temporary_name_[32] = {};
};
