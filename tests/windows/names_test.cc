// What a name means on Windows before anything is opened: which typed names are
// devices, and where a junction's or a symbolic link's text leads. Wine makes no
// reparse point, and on Windows 11 Win32 takes fewer names for devices than on 8 to 10,
// so both are held here on the functions the walk uses, with the reparse data built as
// FSCTL_GET_REPARSE_POINT gives it.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <cwchar>
#include <memory>
#include <string>
#include <vector>

#include "platform/windows/reparse.h"
#include "platform/windows/win32.h"

namespace {

constexpr ULONG kSymlink = 0xA000000C, kJunction = 0xA0000003, kCloudFile = 0x9000001A;

// The data of a reparse point with |tag| and |text| as its substitute name; a symbolic
// link's with |flags|. Its print name is another text, which must not be what is taken.
std::vector<unsigned char> reparse_data(ULONG tag, const std::wstring& text, ULONG flags = 0) {
  const std::wstring print = L"shown to a user only";
  const std::size_t head = 16 + (tag == kSymlink ? 4 : 0);
  std::vector<unsigned char> data(head + (text.size() + print.size() + 2) * sizeof(wchar_t));
  auto put16 = [&](std::size_t at, std::size_t value) {
    const auto v = static_cast<USHORT>(value);
    std::memcpy(data.data() + at, &v, sizeof v);
  };
  std::memcpy(data.data(), &tag, sizeof tag);
  put16(4, data.size() - 8);
  put16(8, 0);
  put16(10, text.size() * sizeof(wchar_t));
  put16(12, (text.size() + 1) * sizeof(wchar_t));
  put16(14, print.size() * sizeof(wchar_t));
  if (tag == kSymlink) std::memcpy(data.data() + 16, &flags, sizeof flags);
  std::memcpy(data.data() + head, text.data(), text.size() * sizeof(wchar_t));
  std::memcpy(data.data() + head + (text.size() + 1) * sizeof(wchar_t), print.data(),
              print.size() * sizeof(wchar_t));
  return data;
}

// Every case of a link the walk may meet, as Windows resolves it: the path that reached
// the link (its name between | marks), the link's data, and the path walked next ("" for
// a link that is refused, with the error).
TEST(WindowsNames, ALinksTextTakesItsPlaceAsNtTakesIt) {
  struct Case {
    const char* what;
    std::wstring before, name, after;
    ULONG tag;
    std::wstring text;
    ULONG flags;
    std::wstring walked;
    int error;
  };
  const std::wstring c = L"\\\\?\\C:\\";
  const std::wstring volume = L"\\\\?\\Volume{4f0c2b5e-1d7a-4c1e-9a52-8c1d2f3e4a5b}\\";
  const Case cases[] = {
      {"a junction", c + L"BBS\\", L"data", L"\\usage.ans", kJunction, L"\\??\\D:\\boards\\one", 0,
       L"\\\\?\\D:\\boards\\one\\usage.ans", 0},
      {"a junction to a volume's root", c + L"BBS\\", L"data", L"\\usage.ans", kJunction,
       L"\\??\\D:\\", 0, L"\\\\?\\D:\\usage.ans", 0},
      {"a junction, the last name", c + L"BBS\\", L"data", L"", kJunction, L"\\??\\D:\\boards\\", 0,
       L"\\\\?\\D:\\boards", 0},
      {"an absolute symbolic link", c + L"BBS\\", L"usage.ans", L"", kSymlink,
       L"\\??\\C:\\Users\\board\\usage.ans", 0, L"\\\\?\\C:\\Users\\board\\usage.ans", 0},
      {"an absolute link to a share", c + L"BBS\\", L"data", L"\\usage.ans", kSymlink,
       L"\\??\\UNC\\server\\share\\bbs", 0, L"\\\\?\\UNC\\server\\share\\bbs\\usage.ans", 0},
      {"a link to a volume by its GUID", c + L"BBS\\", L"data", L"\\usage.ans", kJunction,
       L"\\??\\Volume{4f0c2b5e-1d7a-4c1e-9a52-8c1d2f3e4a5b}\\bbs", 0, volume + L"bbs\\usage.ans",
       0},
      {"a relative link", c + L"BBS\\", L"usage.ans", L"", kSymlink, L"today.ans", 1,
       c + L"BBS\\today.ans", 0},
      {"a relative link's .. takes the name before it", c + L"alpha\\beta\\", L"link",
       L"\\gamma\\file", kSymlink, L"..\\..\\theta", 1, c + L"theta\\gamma\\file", 0},
      {"a relative link's . is no name", c + L"BBS\\", L"usage.ans", L"", kSymlink,
       L".\\old\\.\\usage.ans", 1, c + L"BBS\\old\\usage.ans", 0},
      {"more .. than names before the link", c + L"BBS\\", L"usage.ans", L"", kSymlink,
       L"..\\..\\usage.ans", 1, L"", ENOENT},
      {"a rooted relative link: from the root of the link's volume", volume + L"BBS\\sub\\",
       L"usage.ans", L"", kSymlink, L"\\boards\\usage.ans", 1, volume + L"boards\\usage.ans", 0},
      {"a relative link under a volume's GUID stays on that volume", volume + L"BBS\\",
       L"usage.ans", L"", kSymlink, L"..\\old.ans", 1, volume + L"old.ans", 0},
      {"a relative link on a share", L"\\\\?\\UNC\\server\\share\\BBS\\", L"usage.ans", L"",
       kSymlink, L"..\\..\\x", 1, L"", ENOENT},
      {"trailing dots and blanks stay", c + L"BBS\\", L"usage.ans", L"", kSymlink, L"usage.ans. .",
       1, c + L"BBS\\usage.ans. .", 0},
      {"names of devices are names", c + L"BBS\\", L"usage.ans", L"", kSymlink, L"sub\\nul", 1,
       c + L"BBS\\sub\\nul", 0},
      {"con.txt is a name", c + L"BBS\\", L"usage.ans", L"", kJunction, L"\\??\\C:\\x\\con.txt", 0,
       c + L"x\\con.txt", 0},
      {"an absolute text's .. is a name NT opens as it stands", c + L"BBS\\", L"data", L"",
       kJunction, L"\\??\\C:\\x\\..\\y", 0, c + L"x\\..\\y", 0},
      {"a device's own name", c + L"BBS\\", L"usage.ans", L"", kSymlink,
       L"\\Device\\HarddiskVolume2\\x", 0, L"", EINVAL},
      {"a pipe in the system's names", c + L"BBS\\", L"usage.ans", L"", kSymlink,
       L"\\??\\pipe\\board", 0, L"", EINVAL},
      {"a file of the cloud's: no path in it", c + L"BBS\\", L"usage.ans", L"", kCloudFile,
       L"\\??\\D:\\x", 0, L"", EINVAL},
  };
  for (const Case& k : cases) {
    auto out = std::make_unique<WidePath>();
    const std::wstring path = k.before + k.name + k.after;
    const std::vector<unsigned char> data = reparse_data(k.tag, k.text, k.flags);
    LinkText link;
    int error = link_text_of(data.data(), data.size(), link);
    if (error == 0) {
      EXPECT_EQ(std::wstring(link.text, link.length), k.text) << k.what;
      error = link_target(path.c_str(), k.before.size(), link, out->text, WidePath::kCapacity);
    }
    EXPECT_EQ(error, k.error) << k.what;
    // What followed the link's name follows what it made of the path; the walk takes
    // a separator twice as once.
    std::wstring walked = out->text + k.after;
    if (const auto twice = walked.find(L"\\\\", 4); twice != std::wstring::npos)
      walked.erase(twice, 1);
    if (k.error == 0) {
      EXPECT_EQ(walked, k.walked) << k.what;
    }
  }
}

TEST(WindowsNames, ReparseDataThatDoesNotHoldTogetherIsRefused) {
  std::vector<unsigned char> data = reparse_data(kSymlink, L"today.ans", 1);
  LinkText link;
  for (std::size_t size : {std::size_t{0}, std::size_t{19}, std::size_t{25}})
    EXPECT_EQ(link_text_of(data.data(), size, link), EINVAL) << size;
  EXPECT_EQ(link_text_of(data.data(), data.size(), link), 0);
}

// Which typed names are devices, opened whole, which are refused as naming a device
// unasked, and which are walked.
TEST(WindowsNames, OnlyABareDeviceNameIsADevice) {
  struct Case {
    const char* typed;
    enum { kDevice, kRefused, kWalked } is;
    std::wstring path;  // the device's name, or how the walked path starts
  };
  const Case cases[] = {
      {"NUL", Case::kDevice, L"\\\\.\\NUL"},
      {"nul", Case::kDevice, L"\\\\.\\nul"},
      {"com1:", Case::kDevice, L"\\\\.\\com1"},
      {"CONOUT$", Case::kDevice, L"CONOUT$"},
      {"\\\\.\\pipe\\board", Case::kDevice, L"\\\\.\\pipe\\board"},
      {"//./NUL", Case::kDevice, L"\\\\.\\NUL"},
      {"con.txt", Case::kDevice, L"\\\\.\\CON"},
      {"nul.ans", Case::kRefused, L""},
      {"sub\\com1", Case::kRefused, L""},
      {"sub/LPT9.log", Case::kRefused, L""},
      {"aux .txt", Case::kRefused, L""},
      {"C:nul", Case::kRefused, L""},
      {"C:\\BBS\\prn", Case::kRefused, L""},
      {"nul.", Case::kRefused, L""},
      {"\\\\.\\C:\\BBS\\usage.ans", Case::kWalked, L"\\\\?\\C:\\BBS\\usage.ans"},
      {"//./C:/BBS/usage.ans", Case::kWalked, L"\\\\?\\C:\\BBS\\usage.ans"},
      {"\\\\.\\UNC\\server\\share\\usage.ans", Case::kWalked,
       L"\\\\?\\UNC\\server\\share\\usage.ans"},
      // The object manager takes these names in any letter case, and a volume has
      // more names there than its letter.
      {"\\\\.\\unc\\server\\share\\usage.ans", Case::kWalked,
       L"\\\\?\\unc\\server\\share\\usage.ans"},
      {"\\\\.\\volume{0f3c2a10-0000-0000-0000-100000000000}\\BBS\\usage.ans", Case::kWalked,
       L"\\\\?\\volume{0f3c2a10-0000-0000-0000-100000000000}\\BBS\\usage.ans"},
      {"\\\\.\\HarddiskVolume3\\BBS\\usage.ans", Case::kWalked,
       L"\\\\?\\HarddiskVolume3\\BBS\\usage.ans"},
      {"\\\\.\\GLOBALROOT\\Device\\HarddiskVolume3\\BBS\\usage.ans", Case::kWalked,
       L"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume3\\BBS\\usage.ans"},
      {"\\\\.\\PIPE\\board", Case::kDevice, L"\\\\.\\PIPE\\board"},
      {"\\\\.\\mailslot\\board\\news", Case::kDevice, L"\\\\.\\mailslot\\board\\news"},
      {"\\\\?\\C:\\BBS\\nul.ans", Case::kWalked, L"\\\\?\\C:\\BBS\\nul.ans"},
      {"C:\\BBS\\nullify.ans", Case::kWalked, L"\\\\?\\C:\\BBS\\nullify.ans"},
      {"COM10", Case::kWalked, L"\\\\?\\"},
      {"xnul", Case::kWalked, L"\\\\?\\"},
  };
  for (const Case& k : cases) {
    auto path = std::make_unique<WidePath>();
    bool device = false;
    int error = 0;
    const bool made = to_full_path(k.typed, *path, device, error);
    EXPECT_EQ(made, k.is != Case::kRefused) << k.typed;
    if (!made) {
      EXPECT_EQ(win32_code_of(error), static_cast<DWORD>(ERROR_BAD_PATHNAME)) << k.typed;
      continue;
    }
    EXPECT_EQ(device, k.is == Case::kDevice) << k.typed;
    if (k.is == Case::kDevice) {
      EXPECT_EQ(std::wstring(path->text), k.path) << k.typed;
    } else {
      EXPECT_TRUE(std::wstring(path->text).starts_with(k.path)) << k.typed;
    }
  }
}

// Where a full path's walk starts: its volume's root, a share's in any letter case.
TEST(WindowsNames, AFullPathStartsAtItsVolumesRoot) {
  EXPECT_EQ(root_length(L"\\\\?\\C:\\BBS\\usage.ans"), 7u);
  EXPECT_EQ(root_length(L"\\\\?\\UNC\\server\\share\\usage.ans"), 21u);
  EXPECT_EQ(root_length(L"\\\\?\\unc\\server\\share\\usage.ans"), 21u);
  EXPECT_EQ(root_length(L"\\\\?\\HarddiskVolume3\\BBS"), 20u);
}

}  // namespace
