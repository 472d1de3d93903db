#include "platform/posix/acl.h"

#include <stdio.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstdint>

namespace {

// The kernel's form of it (include/uapi/linux/posix_acl_xattr.h).
constexpr std::uint32_t kVersion = 2;
constexpr std::uint16_t kUserObj = 0x01, kUser = 0x02, kGroupObj = 0x04, kGroup = 0x08,
                        kMask = 0x10, kOther = 0x20;
constexpr std::uint16_t kWrite = 0x02;
constexpr long kHeader = 4, kEntry = 8;
// Far more entries than a file system keeps on one file (ext4: about 500).
constexpr long kMostBytes = kHeader + 8192 * kEntry;

std::uint32_t little(const unsigned char* p, int bytes) {
  std::uint32_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = value << 8 | p[i];
  return value;
}

}  // namespace

AclWrite acl_write_of(const unsigned char* data, long size, uid_t owner, gid_t group,
                      GroupHoldsOthers holds_others) {
  if (size < kHeader || (size - kHeader) % kEntry != 0 || little(data, 4) != kVersion)
    return AclWrite::kOthers;
  // The mask first, wherever it stands: it bounds the entries before it too.
  std::uint16_t mask = 07;
  for (long at = kHeader; at < size; at += kEntry) {
    if (little(data + at, 2) == kMask) mask = static_cast<std::uint16_t>(little(data + at + 2, 2));
  }
  for (long at = kHeader; at < size; at += kEntry) {
    const std::uint16_t tag = static_cast<std::uint16_t>(little(data + at, 2));
    const std::uint16_t perm = static_cast<std::uint16_t>(little(data + at + 2, 2));
    const std::uint32_t id = little(data + at + 4, 4);
    const bool writes = (perm & mask & kWrite) != 0;
    switch (tag) {
      case kUserObj:
      case kMask:
        break;
      case kOther:  // not bounded by the mask
        if ((perm & kWrite) != 0) return AclWrite::kOthers;
        break;
      case kUser:  // the owner is checked as the owner, before any named entry
        if (writes && id != owner) return AclWrite::kOthers;
        break;
      case kGroup:
        if (writes && holds_others(static_cast<gid_t>(id), owner)) return AclWrite::kOthers;
        break;
      case kGroupObj:
        if (writes && holds_others(group, owner)) return AclWrite::kOthers;
        break;
      default:  // an entry this code does not know
        return AclWrite::kOthers;
    }
  }
  return AclWrite::kOwnerAlone;
}

AclWrite acl_write(int fd, uid_t owner, gid_t group, GroupHoldsOthers holds_others) {
  char path[64];
  snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  static unsigned char data[kMostBytes];
  const ssize_t size = getxattr(path, "system.posix_acl_access", data, sizeof data);
  if (size < 0) return errno == ENODATA || errno == ENOTSUP ? AclWrite::kNoAcl : AclWrite::kOthers;
  return acl_write_of(data, size, owner, group, holds_others);
}
