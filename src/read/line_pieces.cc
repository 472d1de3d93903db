#include "read/line_pieces.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

namespace pieces {

namespace {

// Copies data[0, size) to |to| up to the first LF, CR or Ctrl-Z, and returns how many
// bytes that was (|size| when there is none). Eight bytes at a time, found and copied in
// one pass: a piece is some forty bytes, for which three calls of memchr and one of
// memcpy cost more than the work.
std::size_t copy_plain(const char* data, std::size_t size, char* to) {
  std::size_t i = 0;
  if constexpr (std::endian::native == std::endian::little) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHigh = kOnes << 7;
    // The high bit of each byte that was zero: exact for the lowest such byte, which is
    // the first in memory.
    const auto zero_bytes = [](std::uint64_t x) { return (x - kOnes) & ~x & kHigh; };
    for (; i + 8 <= size; i += 8) {
      std::uint64_t word;
      std::memcpy(&word, data + i, 8);
      const std::uint64_t hits = zero_bytes(word ^ (kOnes * '\n')) |
                                 zero_bytes(word ^ (kOnes * '\r')) |
                                 zero_bytes(word ^ (kOnes * static_cast<unsigned char>(kCtrlZ)));
      if (hits != 0) {
        const std::size_t plain = static_cast<std::size_t>(std::countr_zero(hits)) / 8;
        for (std::size_t k = 0; k < plain; ++k) to[i + k] = data[i + k];
        return i + plain;
      }
      std::memcpy(to + i, &word, 8);
    }
  }
  for (; i < size; ++i) {
    if (data[i] == '\n' || data[i] == '\r' || data[i] == kCtrlZ) return i;
    to[i] = data[i];
  }
  return size;
}

}  // namespace

std::size_t take(const char* data, std::size_t size, char* line, std::size_t& n, End& end) {
  end = End::kOpen;
  std::size_t used = 0;
  while (used < size && n < kLineMax) {
    const char* src = data + used;
    const std::size_t count = std::min(size - used, kLineMax - n);
    const std::size_t plain = copy_plain(src, count, line + n);
    n += plain;
    used += plain;
    if (plain == count) continue;
    if (src[plain] == kCtrlZ) {
      // Nothing from the first Ctrl-Z on belongs to the log.
      end = End::kCtrlZ;
      return used;
    }
    ++used;
    if (src[plain] == '\r') continue;  // dropped
    line[n++] = '\n';
    end = End::kWhole;
    return used;
  }
  if (n == kLineMax) end = End::kWhole;
  return used;
}

}  // namespace pieces
