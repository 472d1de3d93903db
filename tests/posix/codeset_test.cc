// The locale's character set as the C library finds it in the environment: the first of
// LC_ALL, LC_CTYPE and LANG that is set and not empty, its part after the '.' and before
// any '@'.
#include "platform/posix/codeset.h"

#include <gtest/gtest.h>

namespace {

TEST(Codeset, FirstVariableSetAndNotEmptyDecides) {
  struct Case {
    const char* lc_all;
    const char* lc_ctype;
    const char* lang;
    bool utf8;
  };
  const Case cases[] = {
      {nullptr, nullptr, nullptr, false},  // the C locale
      {"C", nullptr, nullptr, false},
      {"POSIX", "en_US.UTF-8", "en_US.UTF-8", false},  // LC_ALL first
      {"C.UTF-8", nullptr, nullptr, true},
      {nullptr, "en_US.UTF-8", "C", true},
      {nullptr, "C", "en_US.UTF-8", false},  // LC_CTYPE before LANG
      {"", "", "de_DE.UTF-8", true},         // empty counts as unset
      {"", "de_DE.ISO-8859-1", "de_DE.UTF-8", false},
      {nullptr, nullptr, "en_GB.utf8", true},
      {nullptr, nullptr, "en_GB.Utf-8", true},
      {nullptr, nullptr, "en_GB.UTF8", true},
      {nullptr, nullptr, "de_DE.UTF-8@euro", true},  // a modifier after the set
      {nullptr, nullptr, "de_DE@euro", false},
      {nullptr, nullptr, "en_US", false},  // no set named: not assumed
      {nullptr, nullptr, "en_US.UTF-16", false},
      {nullptr, nullptr, "en_US.UTF-8x", false},
      {nullptr, nullptr, "en_US.UTF", false},
      {nullptr, nullptr, "en_US.", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_codeset(c.lc_all, c.lc_ctype, c.lang), c.utf8)
        << (c.lc_all ? c.lc_all : "-") << " " << (c.lc_ctype ? c.lc_ctype : "-") << " "
        << (c.lang ? c.lang : "-");
  }
}

}  // namespace
