// The bulletin: a framed screen of 30 lines of DOS text with ANSI colours and code
// page 437 glyphs, one row for each hour and one shade for each minute, showing on how
// many of the window's four days a caller was on line then.
#pragma once

#include <cstddef>

#include "log/usage_grid.h"

struct Identity {
  const char* name;     // 8 characters
  const char* version;  // 5 characters
  const char* notice;   // 28 characters; the title line is 65 columns wide with them
};

// Room for the whole bulletin; with the program's own identity texts it is 2,963 bytes.
constexpr std::size_t kBulletinCapacity = 4096;

// Writes the bulletin for |grid| into |out| and returns its length, or 0 when it does not
// fit in |capacity| bytes (identity texts far longer than the program's own).
std::size_t render_bulletin(const UsageGrid& grid, const Identity& id, char* out,
                            std::size_t capacity);
