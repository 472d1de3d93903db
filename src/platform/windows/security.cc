// What the system says of a file's security for the rules of an elevated run: whose a
// folder or a name is, read from its owner and its DACL.
#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <sddl.h>

#include <cstddef>
#include <cstring>

#include "platform/windows/files.h"
#include "platform/windows/security.h"

namespace {

// TrustedInstaller, the service that owns the system's own files.
constexpr wchar_t kTrustedInstaller[] =
    L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

bool is_system_sid(PSID sid) {
  if (IsWellKnownSid(sid, WinBuiltinAdministratorsSid) || IsWellKnownSid(sid, WinLocalSystemSid))
    return true;
  static PSID trusted_installer = [] {
    PSID s = nullptr;
    return ConvertStringSidToSidW(kTrustedInstaller, &s) ? s : nullptr;
  }();
  return trusted_installer != nullptr && EqualSid(sid, trusted_installer);
}

// Whether the SID is one account's, not a group's: anything that cannot be told to be
// one user's (a group, an alias, a deleted account) may stand for many.
bool is_one_user(PSID sid) {
  wchar_t name[256], domain[256];
  DWORD name_size = 256, domain_size = 256;
  SID_NAME_USE use = SidTypeUnknown;
  return LookupAccountSidW(nullptr, sid, name, &name_size, domain, &domain_size, &use) &&
         use == SidTypeUser;
}

// A number for the SID that tells users apart: FNV-1a over its bytes, never 0 (the
// system's) nor kSeveralUsers.
UserId id_of_sid(PSID sid) {
  const auto* bytes = static_cast<const unsigned char*>(sid);
  const DWORD size = GetLengthSid(sid);
  std::uint64_t hash = 14695981039346656037u;
  for (DWORD i = 0; i < size; ++i) hash = (hash ^ bytes[i]) * 1099511628211u;
  if (hash == kSystemUser || hash == kSeveralUsers) hash = 1;
  return hash;
}

// The users besides the system that hold a right: none, one, or several.
class Holders {
 public:
  void add(PSID sid) {
    if (sid != nullptr && is_system_sid(sid)) return;
    if (sid == nullptr || !is_one_user(sid)) {
      who_ = kSeveralUsers;
      return;
    }
    const UserId id = id_of_sid(sid);
    if (who_ == kSystemUser) {
      who_ = id;
    } else if (who_ != id) {
      who_ = kSeveralUsers;
    }
  }
  UserId who() const { return who_; }
  bool any() const { return who_ != kSystemUser; }

 private:
  UserId who_ = kSystemUser;
};

// A mask with its generic rights spelt out as a file's.
ACCESS_MASK file_rights(ACCESS_MASK mask) {
  GENERIC_MAPPING mapping{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE,
                          FILE_ALL_ACCESS};
  MapGenericMask(&mask, &mapping);
  return mask;
}

// The SID of an entry that may allow, and the rights it may allow: a plain one; a
// callback one, whose condition may hold; an object one, whose object types a file has
// no use for (Windows may pass over one that names a type, but counting it errs on the
// safe side); and a callback object one. Through |sid|, null where the entry's SID does
// not fit in it. False for any other entry. No denying entry is subtracted, whatever
// its form: a callback one's condition may not hold, and an allowing entry before a
// denying one grants first.
bool allowing_entry(const ACE_HEADER* header, PSID& sid, ACCESS_MASK& mask) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(header);
  const DWORD size = header->AceSize;
  DWORD at = 0;  // where the SID starts
  switch (header->AceType) {
    case ACCESS_ALLOWED_ACE_TYPE:
    case ACCESS_ALLOWED_CALLBACK_ACE_TYPE:
      at = offsetof(ACCESS_ALLOWED_ACE, SidStart);
      break;
    case ACCESS_ALLOWED_OBJECT_ACE_TYPE:
    case ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE: {
      // Its GUIDs are there only where its flags say so; the SID follows them.
      at = offsetof(ACCESS_ALLOWED_OBJECT_ACE, ObjectType);
      DWORD flags = 0;
      if (size >= at) std::memcpy(&flags, bytes + offsetof(ACCESS_ALLOWED_OBJECT_ACE, Flags), 4);
      if ((flags & ACE_OBJECT_TYPE_PRESENT) != 0) at += sizeof(GUID);
      if ((flags & ACE_INHERITED_OBJECT_TYPE_PRESENT) != 0) at += sizeof(GUID);
      break;
    }
    default:
      return false;
  }
  // What cannot be read may allow anything, to anyone.
  sid = nullptr;
  mask = FILE_ALL_ACCESS;
  if (size < at) return true;
  std::memcpy(&mask, bytes + sizeof(ACE_HEADER), sizeof mask);  // after the header in each
  PSID candidate = const_cast<unsigned char*>(bytes + at);
  if (size - at >= offsetof(SID, SubAuthority) && IsValidSid(candidate) &&
      GetLengthSid(candidate) <= size - at)
    sid = candidate;
  return true;
}

// Calls |each(sid, rights)| for every entry of |dacl| that may allow and applies to the
// object itself; CREATOR OWNER and OWNER RIGHTS stand for |owner|, and a null |sid| for
// an entry whose SID cannot be read. A null DACL lets everyone do everything.
template <typename Each>
void for_each_allowed(PACL dacl, PSID owner, Each each) {
  if (dacl == nullptr) {
    SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
    PSID everyone = nullptr;
    if (AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &everyone)) {
      each(everyone, FILE_ALL_ACCESS);
      FreeSid(everyone);
    } else {
      each(nullptr, FILE_ALL_ACCESS);
    }
    return;
  }
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) continue;
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    PSID sid = nullptr;
    ACCESS_MASK mask = 0;
    if ((header->AceFlags & INHERIT_ONLY_ACE) != 0 || !allowing_entry(header, sid, mask)) continue;
    if (sid != nullptr && owner != nullptr &&
        (IsWellKnownSid(sid, WinCreatorOwnerSid) || IsWellKnownSid(sid, WinCreatorOwnerRightsSid)))
      sid = owner;
    each(sid, file_rights(mask));
  }
}

struct SecurityInfo {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  PSID owner = nullptr;
  PACL dacl = nullptr;
  bool read(HANDLE h) {
    return GetSecurityInfo(h, SE_FILE_OBJECT,
                           OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                           &dacl, nullptr, &descriptor) == ERROR_SUCCESS &&
           owner != nullptr;
  }
  ~SecurityInfo() { LocalFree(descriptor); }
};

class SystemSecurity final : public Security {
 public:
  bool elevated() override {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    TOKEN_ELEVATION elevation{};
    DWORD size = 0;
    bool result = GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size) &&
                  elevation.TokenIsElevated != 0;
    alignas(TOKEN_USER) unsigned char user[256];
    if (!result && GetTokenInformation(token, TokenUser, user, sizeof user, &size))
      result = IsWellKnownSid(reinterpret_cast<TOKEN_USER*>(user)->User.Sid, WinLocalSystemSid);
    CloseHandle(token);
    return result;
  }

  FolderFacts folder_facts(HANDLE folder) override {
    SecurityInfo d;
    if (d.read(folder)) return folder_facts_of(d.owner, d.dacl);
    FolderFacts facts;  // what cannot be read may be anyone's
    facts.others_may_write = true;
    return facts;
  }

  UserId holder(HANDLE entry, bool link) override {
    SecurityInfo d;
    return d.read(entry) ? holder_of(d.owner, d.dacl, link) : kSeveralUsers;
  }
};

}  // namespace

FolderFacts folder_facts_of(PSID owner, PACL dacl) {
  FolderFacts facts;
  // Who may put names in it, or take others' out (any right over its ACL gives the
  // rest); and who may only make folders in it, as every user may in a volume's root.
  Holders writers, folder_makers;
  if (!is_system_sid(owner)) writers.add(owner);  // its owner may change its ACL
  for_each_allowed(dacl, owner, [&](PSID sid, ACCESS_MASK rights) {
    if ((rights & (FILE_ADD_FILE | FILE_DELETE_CHILD | WRITE_DAC | WRITE_OWNER)) != 0) {
      writers.add(sid);
    } else if ((rights & FILE_ADD_SUBDIRECTORY) != 0) {
      folder_makers.add(sid);
    }
  });
  if (writers.who() == kSeveralUsers) {
    facts.others_may_write = true;  // in no one user's hands
  } else if (folder_makers.any()) {
    // Others may add names of their own, but what is there is its holder's.
    facts.owner = writers.who();
    facts.sticky = true;
    facts.others_may_write = true;
  } else {
    facts.owner = writers.who();
  }
  return facts;
}

UserId holder_of(PSID owner, PACL dacl, bool link) {
  Holders holders;
  holders.add(owner);
  // Moving or removing it; for a link, also writing its text.
  const ACCESS_MASK changes =
      DELETE | WRITE_DAC | WRITE_OWNER | (link ? FILE_WRITE_DATA | FILE_WRITE_ATTRIBUTES : 0);
  for_each_allowed(dacl, owner, [&](PSID sid, ACCESS_MASK rights) {
    if ((rights & changes) != 0) holders.add(sid);
  });
  return holders.who();
}

Security& system_security() {
  static SystemSecurity security;
  return security;
}

bool enable_redirection_guard() {
  // ProcessRedirectionTrustPolicy and its flags, as Windows 10 22H2 and 11 take them
  // (older headers lack them); looked up at run time, as older systems lack the call.
  constexpr int kProcessRedirectionTrustPolicy = 16;
  constexpr DWORD kEnforceRedirectionTrust = 0x1;
  using SetPolicy = BOOL(WINAPI*)(int, PVOID, SIZE_T);
  const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  if (kernel == nullptr) return false;
  const auto set_policy = reinterpret_cast<SetPolicy>(
      reinterpret_cast<void*>(GetProcAddress(kernel, "SetProcessMitigationPolicy")));
  if (set_policy == nullptr) return false;
  DWORD flags = kEnforceRedirectionTrust;
  return set_policy(kProcessRedirectionTrustPolicy, &flags, sizeof flags) != FALSE;
}
