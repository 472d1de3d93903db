// What an elevated run makes of a DACL, on ACLs made here: wine keeps a file's DACL as
// its mode bits, so no file under wine carries a callback or an object entry. Each
// entry that may let someone write counts as letting them, whatever its form, and no
// denying entry takes a right away; the entries of the forms the system's calls make
// are made by those calls, the rest byte by byte.
#include <gtest/gtest.h>
#include <windows.h>
// After windows.h, which they need.
#include <sddl.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/windows/security.h"

namespace {

enum class Who : std::uint8_t { kMe, kEveryone, kAdministrators, kSystem, kCreatorOwner };

// A SID for each, made once.
PSID sid_of(Who who) {
  static const std::vector<PSID> sids = [] {
    std::vector<PSID> made;
    HANDLE token = nullptr;
    alignas(TOKEN_USER) static unsigned char user[256];
    DWORD size = 0;
    OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
    GetTokenInformation(token, TokenUser, user, sizeof user, &size);
    CloseHandle(token);
    made.push_back(reinterpret_cast<TOKEN_USER*>(user)->User.Sid);
    for (const wchar_t* text : {L"WD", L"BA", L"SY", L"CO"}) {
      PSID sid = nullptr;
      ConvertStringSidToSidW(text, &sid);
      made.push_back(sid);
    }
    return made;
  }();
  return sids[static_cast<std::size_t>(who)];
}

const GUID kSomeType = {
    0x4828cc14, 0x1437, 0x45bc, {0x9b, 0x07, 0xad, 0x6f, 0x01, 0x5e, 0x5f, 0x28}};

struct Entry {
  BYTE type;
  Who who;
  ACCESS_MASK mask;
  BYTE flags = 0;          // inheritance
  DWORD object_flags = 0;  // which GUIDs an object entry holds
  DWORD cut = 0;           // bytes taken off the end of a callback entry, its SID among them
};

// A callback or object entry as Windows lays it out: header, mask, for the object
// forms their flags and GUIDs, the SID, then for the callback forms the condition's
// bytes (here some of a conditional entry's "artx").
std::vector<unsigned char> callback_entry(const Entry& e) {
  std::vector<unsigned char> bytes(sizeof(ACE_HEADER) + sizeof(ACCESS_MASK));
  std::memcpy(bytes.data() + sizeof(ACE_HEADER), &e.mask, sizeof e.mask);
  const bool object = e.type == ACCESS_ALLOWED_OBJECT_ACE_TYPE;
  if (object || e.type == ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE ||
      e.type == ACCESS_DENIED_CALLBACK_OBJECT_ACE_TYPE) {
    const auto* f = reinterpret_cast<const unsigned char*>(&e.object_flags);
    bytes.insert(bytes.end(), f, f + sizeof e.object_flags);
    const auto* g = reinterpret_cast<const unsigned char*>(&kSomeType);
    for (const DWORD present : {ACE_OBJECT_TYPE_PRESENT, ACE_INHERITED_OBJECT_TYPE_PRESENT}) {
      if ((e.object_flags & present) != 0) bytes.insert(bytes.end(), g, g + sizeof kSomeType);
    }
  }
  const auto* s = static_cast<const unsigned char*>(sid_of(e.who));
  bytes.insert(bytes.end(), s, s + GetLengthSid(sid_of(e.who)));
  if (!object) {
    for (const char c : {'a', 'r', 't', 'x', '\0', '\0', '\0', '\0'}) bytes.push_back(c);
  }
  bytes.resize(bytes.size() - e.cut);
  ACE_HEADER header{e.type, e.flags, static_cast<WORD>(bytes.size())};
  std::memcpy(bytes.data(), &header, sizeof header);
  return bytes;
}

// An ACL of |entries|, in |storage|.
PACL make_acl(const std::vector<Entry>& entries, std::vector<DWORD>& storage) {
  storage.assign(1024, 0);
  auto* acl = reinterpret_cast<PACL>(storage.data());
  EXPECT_TRUE(InitializeAcl(acl, 4096, ACL_REVISION_DS));
  for (const Entry& e : entries) {
    PSID sid = sid_of(e.who);
    BOOL added = FALSE;
    switch (e.type) {
      case ACCESS_ALLOWED_ACE_TYPE:
        added = AddAccessAllowedAceEx(acl, ACL_REVISION_DS, e.flags, e.mask, sid);
        break;
      case ACCESS_DENIED_ACE_TYPE:
        added = AddAccessDeniedAceEx(acl, ACL_REVISION_DS, e.flags, e.mask, sid);
        break;
      case ACCESS_ALLOWED_OBJECT_ACE_TYPE: {
        GUID type = kSomeType, inherited = kSomeType;
        added = AddAccessAllowedObjectAce(
            acl, ACL_REVISION_DS, e.flags, e.mask,
            (e.object_flags & ACE_OBJECT_TYPE_PRESENT) != 0 ? &type : nullptr,
            (e.object_flags & ACE_INHERITED_OBJECT_TYPE_PRESENT) != 0 ? &inherited : nullptr, sid);
        // wine has not the call: byte by byte there.
        if (added || GetLastError() != ERROR_INVALID_FUNCTION) break;
      }
        [[fallthrough]];
      default: {
        std::vector<unsigned char> bytes = callback_entry(e);
        added =
            AddAce(acl, ACL_REVISION_DS, MAXDWORD, bytes.data(), static_cast<DWORD>(bytes.size()));
      }
    }
    EXPECT_TRUE(added) << "entry of type " << int{e.type} << ": " << GetLastError();
  }
  return acl;
}

constexpr ACCESS_MASK kAddFile = FILE_ADD_FILE | SYNCHRONIZE;
constexpr ACCESS_MASK kRead = FILE_GENERIC_READ;
constexpr BYTE kAllowed = ACCESS_ALLOWED_ACE_TYPE, kCallback = ACCESS_ALLOWED_CALLBACK_ACE_TYPE,
               kObject = ACCESS_ALLOWED_OBJECT_ACE_TYPE,
               kCallbackObject = ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE,
               kDenied = ACCESS_DENIED_ACE_TYPE, kDeniedCallback = ACCESS_DENIED_CALLBACK_ACE_TYPE;
constexpr DWORD kBothGuids = ACE_OBJECT_TYPE_PRESENT | ACE_INHERITED_OBJECT_TYPE_PRESENT;

// The administrators' folder, with one more entry or a few.
std::vector<Entry> administrators_and(std::vector<Entry> more) {
  std::vector<Entry> entries = {{kAllowed, Who::kSystem, FILE_ALL_ACCESS},
                                {kAllowed, Who::kAdministrators, FILE_ALL_ACCESS}};
  entries.insert(entries.end(), more.begin(), more.end());
  return entries;
}

enum class Whose : std::uint8_t { kSystems, kMine, kAnyones, kRootLike };

TEST(WindowsSecurity, EveryEntryThatMayLetSomeoneWriteCounts) {
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    Whose folder;       // whose the folder is
    Whose name_holder;  // who may move a name so allowed
  };
  const Case cases[] = {
      {"the administrators' alone", administrators_and({}), Whose::kSystems, Whose::kSystems},
      {"a plain entry lets me add files", administrators_and({{kAllowed, Who::kMe, kAddFile}}),
       Whose::kMine, Whose::kSystems},
      {"a callback entry lets me add files", administrators_and({{kCallback, Who::kMe, kAddFile}}),
       Whose::kMine, Whose::kSystems},
      {"a callback entry lets everyone change the ACL",
       administrators_and({{kCallback, Who::kEveryone, WRITE_DAC}}), Whose::kAnyones,
       Whose::kAnyones},
      {"a callback entry lets everyone write, generically",
       administrators_and({{kCallback, Who::kEveryone, GENERIC_WRITE}}), Whose::kAnyones,
       Whose::kSystems},
      {"a callback entry lets everyone read only",
       administrators_and({{kCallback, Who::kEveryone, kRead}}), Whose::kSystems, Whose::kSystems},
      {"a callback entry for the folder's children only",
       administrators_and(
           {{kCallback, Who::kEveryone, FILE_ALL_ACCESS, OBJECT_INHERIT_ACE | INHERIT_ONLY_ACE}}),
       Whose::kSystems, Whose::kSystems},
      {"a callback entry for CREATOR OWNER stands for the owner",
       administrators_and({{kCallback, Who::kCreatorOwner, DELETE}}), Whose::kSystems,
       Whose::kSystems},
      {"an object entry without GUIDs lets me add files",
       administrators_and({{kObject, Who::kMe, kAddFile}}), Whose::kMine, Whose::kSystems},
      {"an object entry naming a type lets everyone delete",
       administrators_and(
           {{kObject, Who::kEveryone, DELETE | FILE_DELETE_CHILD, 0, ACE_OBJECT_TYPE_PRESENT}}),
       Whose::kAnyones, Whose::kAnyones},
      {"an object entry with both GUIDs lets me add files",
       administrators_and({{kObject, Who::kMe, kAddFile, 0, kBothGuids}}), Whose::kMine,
       Whose::kSystems},
      {"an object entry lets everyone only make folders",
       administrators_and({{kObject, Who::kEveryone, FILE_ADD_SUBDIRECTORY}}), Whose::kRootLike,
       Whose::kSystems},
      {"a callback object entry with an inherited type lets me add files",
       administrators_and(
           {{kCallbackObject, Who::kMe, kAddFile, 0, ACE_INHERITED_OBJECT_TYPE_PRESENT}}),
       Whose::kMine, Whose::kSystems},
      {"a callback object entry with both GUIDs lets everyone take ownership",
       administrators_and({{kCallbackObject, Who::kEveryone, WRITE_OWNER, 0, kBothGuids}}),
       Whose::kAnyones, Whose::kAnyones},
      {"a callback object entry whose SID is cut short stands for anyone",
       administrators_and({{kCallbackObject, Who::kMe, kAddFile, 0, kBothGuids, 16}}),
       Whose::kAnyones, Whose::kSystems},
      {"a denial before a callback entry takes nothing away",
       administrators_and(
           {{kDenied, Who::kEveryone, FILE_ALL_ACCESS}, {kCallback, Who::kEveryone, kAddFile}}),
       Whose::kAnyones, Whose::kSystems},
      {"a callback denial takes nothing away",
       administrators_and(
           {{kDeniedCallback, Who::kMe, FILE_ALL_ACCESS}, {kAllowed, Who::kMe, kAddFile}}),
       Whose::kMine, Whose::kSystems},
  };
  std::vector<DWORD> none;
  const UserId me = holder_of(sid_of(Who::kMe), make_acl({}, none), false);
  ASSERT_NE(me, kSystemUser);
  ASSERT_NE(me, kSeveralUsers);
  const auto folder_is = [&](const FolderFacts& f) {
    if (f.others_may_write && f.sticky) return Whose::kRootLike;
    if (f.others_may_write && !f.sticky) return Whose::kAnyones;
    if (!f.others_may_write && f.owner == kSystemUser) return Whose::kSystems;
    if (!f.others_may_write && f.owner == me) return Whose::kMine;
    ADD_FAILURE() << "an unlooked-for folder";
    return Whose::kSystems;
  };
  const auto holder_is = [&](UserId holder) {
    if (holder == kSystemUser) return Whose::kSystems;
    if (holder == me) return Whose::kMine;
    EXPECT_EQ(holder, kSeveralUsers);
    return Whose::kAnyones;
  };
  for (const Case& c : cases) {
    std::vector<DWORD> storage;
    const PACL acl = make_acl(c.entries, storage);
    for (const Who owner : {Who::kAdministrators, Who::kMe}) {
      const bool mine = owner == Who::kMe;
      // A folder I own is mine, or anyone's where others may write it.
      const Whose folder = mine && c.folder != Whose::kAnyones ? Whose::kMine : c.folder;
      const Whose holder = mine && c.name_holder != Whose::kAnyones ? Whose::kMine : c.name_holder;
      EXPECT_EQ(folder_is(folder_facts_of(sid_of(owner), acl)),
                c.folder == Whose::kRootLike ? Whose::kRootLike : folder)
          << c.name << (mine ? ", mine" : "");
      EXPECT_EQ(holder_is(holder_of(sid_of(owner), acl, false)), holder)
          << c.name << (mine ? ", mine" : "");
    }
  }
}

}  // namespace
