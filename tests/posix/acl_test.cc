// Who an ACL lets write a folder, told by its entries (platform/posix/acl.h): from the
// attribute's bytes as the kernel keeps them, with the groups' members told by a stand-in.
#include "platform/posix/acl.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

// Tag values as Linux stores them in the ACL attribute, one bit each; the 0x40 used in a case
// below lies outside this set.
constexpr std::uint16_t kUserObj = 0x01, kUser = 0x02, kGroupObj = 0x04, kGroup = 0x08,
                        kMask = 0x10, kOther = 0x20;
constexpr uid_t kOwner = 1000;
// holds_others says yes to kTeam alone, so kOwnGroup and kEmpty both count as groups with no one
// but the owner in them.
constexpr gid_t kOwnGroup = 1000, kEmpty = 2000, kTeam = 3000;

// |perm| is an octal rwx digit: 07 and 05 differ only in the write bit, 02. |id| matters for kUser
// and kGroup entries; the rest carry 0.
struct Entry {
  std::uint16_t tag, perm;
  std::uint32_t id;
};

// Four bytes of version, then eight for each entry, so with({}) comes to 4 + 4 * 8 = 36 bytes.
std::vector<unsigned char> bytes_of(const std::vector<Entry>& entries, std::uint32_t version = 2) {
  std::vector<unsigned char> out;
  auto put = [&](std::uint32_t value, int size) {
    // Lowest byte first whatever the host's order: 1001 (0x3E9) as an id becomes E9 03 00 00.
    for (int i = 0; i < size; ++i) out.push_back(static_cast<unsigned char>(value >> (8 * i)));
  };
  put(version, 4);
  for (const Entry& e : entries) {
    put(e.tag, 2);
    put(e.perm, 2);
    put(e.id, 4);
  }
  return out;
}

// Only the team holds anyone but the owner.
bool holds_others(gid_t gid, uid_t) {
  return gid == kTeam;
}

AclWrite judge(const std::vector<unsigned char>& b) {
  return acl_write_of(b.data(), static_cast<long>(b.size()), kOwner, kOwnGroup, holds_others);
}

// The owner's group may write here and others may not, so with the default mask, which takes
// nothing away, the verdict hangs on |named| alone. A mask of 05 leaves a named 07 with 07 & 05 =
// 05, no write.
std::vector<Entry> with(std::vector<Entry> named, std::uint16_t mask = 07) {
  std::vector<Entry> all{{kUserObj, 07, 0}, {kGroupObj, 07, 0}};
  all.insert(all.end(), named.begin(), named.end());
  all.push_back({kMask, mask, 0});
  all.push_back({kOther, 05, 0});
  return all;
}

TEST(Acl, WriteIsTheEntriesNotTheMask) {
  const struct {
    const char* name;
    std::vector<unsigned char> bytes;
    AclWrite expected;
  } cases[] = {
      {"a read-only named user", bytes_of(with({{kUser, 05, 1001}})), AclWrite::kOwnerAlone},
      {"a writable named user", bytes_of(with({{kUser, 07, 1001}})), AclWrite::kOthers},
      {"a writable named user the mask takes away", bytes_of(with({{kUser, 07, 1001}}, 05)),
       AclWrite::kOwnerAlone},
      {"the owner named as a user", bytes_of(with({{kUser, 07, kOwner}})), AclWrite::kOwnerAlone},
      {"a writable group that holds no one", bytes_of(with({{kGroup, 07, kEmpty}})),
       AclWrite::kOwnerAlone},
      {"a writable group with members", bytes_of(with({{kGroup, 07, kTeam}})), AclWrite::kOthers},
      {"others may write", bytes_of({{kUserObj, 07, 0}, {kGroupObj, 05, 0}, {kOther, 07, 0}}),
       AclWrite::kOthers},
      {"the mask before the entries it bounds",
       bytes_of({{kUserObj, 07, 0},
                 {kMask, 05, 0},
                 {kUser, 07, 1001},
                 {kGroupObj, 07, 0},
                 {kOther, 05, 0}}),
       AclWrite::kOwnerAlone},
      // What cannot be told may let anyone write.
      {"another version", bytes_of(with({}), 3), AclWrite::kOthers},
      {"an entry cut short",
       [] {
         // Leaves 35 bytes: the last entry, kOther, lacks the top byte of its id, though its tag
         // and permissions are whole.
         auto b = bytes_of(with({}));
         b.pop_back();
         return b;
       }(),
       AclWrite::kOthers},
      {"an entry of a kind not known", bytes_of(with({{0x40, 07, 0}})), AclWrite::kOthers},
      {"no header", {}, AclWrite::kOthers},
  };
  for (const auto& c : cases) EXPECT_EQ(judge(c.bytes), c.expected) << c.name;
}

}  // namespace
