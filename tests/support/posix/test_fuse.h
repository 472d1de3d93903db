// A FUSE file system for the tests, spoken over /dev/fuse with the kernel's own
// protocol (<linux/fuse.h>), so that no library is needed: mounted as a user's would be
// by fusermount (user_id and group_id are theirs, allow_other only where asked), its
// daemon a child of the test's. It claims that every file is |owner|'s: the root a
// folder (0755), "usage.ans" a link whose text is |link_text|, any other name a
// regular file holding "10:00  Login: Jane Doe\r\n". Once silent(), it reads every
// request and answers none, as a user's daemon may: whoever asks then waits in the
// kernel, where no signal reaches them, until the file system goes with the object.
//
// Needs root (mount) and /dev/fuse; ok() says whether it is mounted, why() why not.
#pragma once

#include <sys/types.h>

#include <string>

class TestFuse {
 public:
  TestFuse(const std::string& folder, uid_t user, gid_t group, bool allow_other, uid_t owner,
           const std::string& link_text = "");
  ~TestFuse();
  TestFuse(const TestFuse&) = delete;
  TestFuse& operator=(const TestFuse&) = delete;

  bool ok() const { return why_.empty(); }
  const std::string& why() const { return why_; }
  // From now on no request is answered.
  void silent();

 private:
  std::string folder_;
  std::string why_;
  pid_t daemon_ = -1;
  int told_ = -1;
  bool mounted_ = false;
};

// Why no test FUSE can be made here, or "" where one can.
std::string why_no_fuse();
