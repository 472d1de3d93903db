#include "read/pieces.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "platform/mapped_file.h"

namespace pieces {

namespace {

constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHigh = kOnes << 7;

// The high bit of each byte of |x| that was zero: exact for the lowest such byte, which
// is the first in memory.
constexpr std::uint64_t zero_bytes(std::uint64_t x) {
  return (x - kOnes) & ~x & kHigh;
}

constexpr std::uint64_t splat(char c) {
  return kOnes * static_cast<unsigned char>(c);
}

// Where the first LF, CR or Ctrl-Z stands in data[0, size), or |size|. Eight bytes at a
// time: a piece is some forty bytes, for which three calls of memchr cost more than the
// work. If |to| is given, the bytes before it are copied there on the way.
std::size_t plain_run(const char* data, std::size_t size, char* to) {
  std::size_t i = 0;
  if constexpr (std::endian::native == std::endian::little) {
    for (; i + 8 <= size; i += 8) {
      std::uint64_t word;
      std::memcpy(&word, data + i, 8);
      const std::uint64_t hits = zero_bytes(word ^ splat(kLf)) | zero_bytes(word ^ splat(kCr)) |
                                 zero_bytes(word ^ splat(kCtrlZ));
      if (hits != 0) {
        const std::size_t plain = static_cast<std::size_t>(std::countr_zero(hits)) / 8;
        if (to != nullptr) {
          for (std::size_t k = 0; k < plain; ++k) to[i + k] = data[i + k];
        }
        return i + plain;
      }
      if (to != nullptr) std::memcpy(to + i, &word, 8);
    }
  }
  for (; i < size; ++i) {
    if (data[i] == kLf || data[i] == kCr || data[i] == kCtrlZ) return i;
    if (to != nullptr) to[i] = data[i];
  }
  return size;
}

}  // namespace

Cut cut(const char* data, std::size_t size, bool last) {
  const std::size_t limit = std::min(size, kLineMax);
  const std::size_t i = plain_run(data, limit, nullptr);
  if (i == limit) {
    if (limit == kLineMax) return {.used = i, .chars = i, .end = End::kFull, .in_place = true};
    if (last) return {.used = i, .chars = i, .end = End::kOpen, .in_place = true};
    return {};
  }
  if (data[i] == kLf) return {.used = i + 1, .chars = i, .end = End::kLineFeed, .in_place = true};
  if (data[i] == kCtrlZ) return {.used = i, .chars = i, .end = End::kCtrlZ, .in_place = true};
  // CRs: in place when only the line feed, or the log's end, follows them.
  std::size_t j = i;
  while (j < size && data[j] == kCr) ++j;
  if (j < size && data[j] == kLf) {
    return {.used = j + 1, .chars = i, .end = End::kLineFeed, .in_place = true};
  }
  if (j == size && last) return {.used = j, .chars = i, .end = End::kOpen, .in_place = true};
  return {};
}

std::size_t take(const char* data, std::size_t size, char* text, std::size_t& n, End& end) {
  end = End::kOpen;
  std::size_t used = 0;
  while (used < size && n < kLineMax) {
    const char* src = data + used;
    const std::size_t count = std::min(size - used, kLineMax - n);
    const std::size_t plain = plain_run(src, count, text + n);
    n += plain;
    used += plain;
    if (plain == count) continue;
    if (src[plain] == kCtrlZ) {
      // Nothing from the first Ctrl-Z on belongs to the log.
      end = End::kCtrlZ;
      return used;
    }
    ++used;
    if (src[plain] == kCr) continue;  // dropped
    end = End::kLineFeed;
    return used;
  }
  if (n == kLineMax) end = End::kFull;
  return used;
}

long long last_line_feed(const char* data, std::size_t size) {
  std::size_t i = size;
  for (; i >= 8; i -= 8) {
    std::uint64_t word;
    std::memcpy(&word, data + i - 8, 8);
    if (zero_bytes(word ^ splat(kLf)) != 0) break;
  }
  for (; i > 0; --i) {
    if (data[i - 1] == kLf) return static_cast<long long>(i - 1);
  }
  return -1;
}

void Count::over(const char* data, std::size_t size, std::uint64_t at) {
  for (std::size_t i = 0; i < size;) {
    // Fewer bytes than the piece lacks of its characters cannot end it: counted whole.
    const std::size_t n = std::min(kLineMax - chars, size - i);
    std::size_t crs = 0;
    for (std::size_t k = 0; k < n; ++k) crs += data[i + k] == kCr;
    chars += n - crs;
    i += n;
    if (chars == kLineMax) {
      // The piece ends after its last character; CRs after it begin the next.
      start = at + i;
      chars = 0;
    }
  }
}

StartFinder::StartFinder(const char* data, std::uint64_t base, std::uint64_t floor)
    : data_(data),
      base_(base),
      searched_(std::max(base, floor)),
      counted_(searched_),
      known_(floor >= base),
      count_{.start = searched_} {}

PieceStart StartFinder::holding(std::uint64_t hit) {
  if (hit > searched_) {
    // Back to the last hit only: the bytes before it are known.
    const std::size_t span = static_cast<std::size_t>(hit - searched_);
    const long long lf = last_line_feed(data_ + (searched_ - base_), span);
    looked_at_ += lf >= 0 ? span - static_cast<std::size_t>(lf) : span;
    if (lf >= 0) {
      known_ = true;
      count_ = Count{.start = searched_ + static_cast<std::uint64_t>(lf) + 1};
      counted_ = count_.start;
    }
    searched_ = hit;
  }
  if (!known_) return std::nullopt;  // the line starts before what is known
  // Fewer bytes than a piece's characters since the piece's start: it reaches past them,
  // and they are counted when a later hit needs it.
  if (hit - count_.start < kLineMax) return count_.start;
  if (hit > counted_) {
    count_.over(data_ + (counted_ - base_), static_cast<std::size_t>(hit - counted_), counted_);
    looked_at_ += hit - counted_;
    counted_ = hit;
  }
  return count_.start;
}

bool start_in_file(FileHandle file, std::uint64_t from, std::uint64_t target, std::uint64_t& start,
                   int& error) {
  char block[16 << 10];
  // The line that holds |target| starts after the last line feed before it.
  std::uint64_t line_start = from;
  for (std::uint64_t at = target; at > from;) {
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(at - from, sizeof block));
    if (read_at(file, block, n, at - n, error) != static_cast<long long>(n)) return false;
    const long long lf = last_line_feed(block, n);
    if (lf >= 0) {
      line_start = at - n + static_cast<std::uint64_t>(lf) + 1;
      break;
    }
    at -= n;
  }
  // Its pieces are counted from there, as the reader cuts them.
  Count count{.start = line_start};
  for (std::uint64_t at = line_start; at < target;) {
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(target - at, sizeof block));
    if (read_at(file, block, n, at, error) != static_cast<long long>(n)) return false;
    count.over(block, n, at);
    at += n;
  }
  start = count.start;
  return true;
}

}  // namespace pieces
