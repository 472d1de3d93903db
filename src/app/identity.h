// Who the program says it is, in the banner, the usage text and the bulletin's title.
#pragma once

#include <string_view>

#include "bulletin/writer.h"

inline constexpr char kProgramName[] = "brevonta";
inline constexpr char kVersion[] = "v3.11";
inline constexpr char kNotice[] = "Minutes on line, last 4 days";

// The bulletin's title line is 65 columns wide only with texts of these lengths.
static_assert(std::string_view(kProgramName).size() == 8);
static_assert(std::string_view(kVersion).size() == 5);
static_assert(std::string_view(kNotice).size() == 28);

inline constexpr Identity kIdentity{kProgramName, kVersion, kNotice};
