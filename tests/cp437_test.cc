// The program's own code page 437 against the system's, glyph for glyph: the C library's
// converter on POSIX systems, code page 437 of Windows itself. Where the system has no
// converter the test says so and skips; in CI it fails instead.
#include "platform/cp437.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <iconv.h>
#endif

namespace {

std::string ours(unsigned char c) {
  char utf8[3];
  return std::string(utf8, cp437::to_utf8(c, utf8));
}

#ifdef _WIN32
const char* const kNoConverter = "this Windows has no code page 437 (MultiByteToWideChar)";

// The system's UTF-8 form of |c|, or false where it has none.
bool theirs(unsigned char c, std::string& out) {
  const char byte = static_cast<char>(c);
  wchar_t wide[2];
  const int units = MultiByteToWideChar(437, MB_ERR_INVALID_CHARS, &byte, 1, wide, 2);
  if (units <= 0) return false;
  char utf8[8];
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide, units, utf8, sizeof utf8, nullptr, nullptr);
  if (n <= 0) return false;
  out.assign(utf8, static_cast<std::size_t>(n));
  return true;
}
#else
const char* const kNoConverter =
    "this C library has no converter from CP437 (iconv_open fails: no gconv modules?)";

bool theirs(unsigned char c, std::string& out) {
  const iconv_t cd = iconv_open("UTF-8", "CP437");
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  char byte = static_cast<char>(c);
  char utf8[8];
  char* in = &byte;
  char* o = utf8;
  std::size_t in_left = 1, out_left = sizeof utf8;
  const bool ok = iconv(cd, &in, &in_left, &o, &out_left) != static_cast<std::size_t>(-1);
  iconv_close(cd);
  if (!ok) return false;
  out.assign(utf8, static_cast<std::size_t>(o - utf8));
  return true;
}
#endif

TEST(Cp437, EveryByteIsTheSystemsGlyph) {
  std::string probe;
  if (!theirs(0xB0, probe)) {
    if (std::getenv("CI") != nullptr) FAIL() << kNoConverter;
    GTEST_SKIP() << kNoConverter;
  }
  for (int c = 0; c < 256; ++c) {
    std::string expected;
    ASSERT_TRUE(theirs(static_cast<unsigned char>(c), expected)) << "byte " << c;
    EXPECT_EQ(ours(static_cast<unsigned char>(c)), expected) << "byte 0x" << std::hex << c;
  }
}

// Whatever the system: the upper half is 128 glyphs, no two alike and none ASCII, and the
// lower half is ASCII itself, escape sequences included.
TEST(Cp437, UpperHalfIsDistinctGlyphsLowerHalfIsAscii) {
  std::set<char16_t> seen;
  for (int c = 0x80; c < 0x100; ++c) {
    const char16_t u = cp437::to_unicode(static_cast<unsigned char>(c));
    EXPECT_GE(u, 0xA0) << c;
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 128u);
  for (int c = 0; c < 0x80; ++c) EXPECT_EQ(ours(static_cast<unsigned char>(c)), std::string(1, c));
  // The shades of the bulletin, as the README shows them.
  EXPECT_EQ(ours(0xFA) + ours(0xB0) + ours(0xB1) + ours(0xB2) + ours(0xDB), "·░▒▓█");
}

}  // namespace
