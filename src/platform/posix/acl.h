// Who an access ACL lets write a file, read by its entries as the kernel checks them:
// the mask bounds every named entry and the owning group's, and the owner is checked
// before any of them. Read from the extended attribute system.posix_acl_access, whose
// form is the kernel's (a version, then {tag, permissions, id} entries, little-endian),
// so no library is needed.
//
// Any thread.
#pragma once

#include <sys/types.h>

enum class AclWrite {
  kNoAcl,       // none: the mode bits say it all
  kOwnerAlone,  // an ACL, and no entry gives write to anyone but the owner
  kOthers,      // an entry may give someone else write, or that cannot be told
};

// Whether anyone but |owner| is in the group |gid|, as the caller tells it (true also
// where it cannot be told).
using GroupHoldsOthers = bool (*)(gid_t gid, uid_t owner);

// The ACL of the file open as |fd| (O_PATH will do), whose owner is |owner| and owning
// group |group|.
AclWrite acl_write(int fd, uid_t owner, gid_t group, GroupHoldsOthers holds_others);
// The same for the attribute's bytes (|size| of them at |data|).
AclWrite acl_write_of(const unsigned char* data, long size, uid_t owner, gid_t group,
                      GroupHoldsOthers holds_others);
