#include "log/candidate_filter.h"

#include <string.h>

#include <algorithm>
#include <cstdint>

#if defined(__x86_64__) || defined(__SSE2__)
#include <immintrin.h>
#endif

namespace {

constexpr unsigned char kCtrlZ = 0x1A;

// The filters test this many bytes at a time; only a block with a hit is looked at
// byte by byte.
constexpr std::size_t kBlock = 64;

const unsigned char* bytes(const char* data) {
  return reinterpret_cast<const unsigned char*>(data);
}

// The rule itself, for one offset.
inline bool candidate_at(const unsigned char* p, std::size_t i, std::size_t end,
                         std::string_view text) {
  if (p[i] == kCtrlZ) return true;
  if (p[i] == '\r') return i + 1 == end || p[i + 1] != '\n';
  return i + text.size() <= end && memcmp(p + i, text.data(), text.size()) == 0;
}

std::size_t byte_by_byte(const unsigned char* p, std::size_t i, std::size_t to, std::size_t end,
                         std::string_view text) {
  for (; i < to; ++i) {
    if (candidate_at(p, i, end, text)) return i;
  }
  return to;
}

// Looks at the hits of one block, |mask| bit b for offset i + b, in order.
inline bool first_in_block(const unsigned char* p, std::size_t i, std::uint64_t mask,
                           std::size_t end, std::string_view text, std::size_t& at) {
  for (; mask != 0; mask &= mask - 1) {
    const std::size_t j = i + static_cast<std::size_t>(__builtin_ctzll(mask));
    if (candidate_at(p, j, end, text)) {
      at = j;
      return true;
    }
  }
  return false;
}

// The end of the offsets at which whole blocks may be tested: every byte a block's loads
// touch (the block, the byte after it, and the block shifted to the text's last byte)
// is before |end|, and the block is before |to|.
inline std::size_t blocks_end(std::size_t from, std::size_t to, std::size_t end,
                              std::size_t length) {
  const std::size_t limit = std::min(to, end >= length ? end - length : 0);
  return limit >= from + kBlock ? limit - kBlock + 1 : from;
}

}  // namespace

namespace candidate_impl {

std::size_t plain(const char* data, std::size_t from, std::size_t to, std::size_t end,
                  std::string_view text) {
  if (text.empty()) return from;
  const unsigned char* p = bytes(data);
  const unsigned char first = static_cast<unsigned char>(text.front());
  const unsigned char last = static_cast<unsigned char>(text.back());
  const std::size_t back = text.size() - 1;
  std::size_t i = from;
  for (const std::size_t stop = blocks_end(from, to, end, text.size()); i < stop; i += kBlock) {
    std::uint64_t mask = 0;
    for (std::size_t j = 0; j < kBlock; ++j) {
      const unsigned char* q = p + i + j;
      const bool hit = (q[0] == kCtrlZ) | ((q[0] == '\r') & (q[1] != '\n')) |
                       ((q[0] == first) & (q[back] == last));
      mask |= static_cast<std::uint64_t>(hit) << j;
    }
    std::size_t at;
    if (mask != 0 && first_in_block(p, i, mask, end, text, at)) return at;
  }
  return byte_by_byte(p, i, to, end, text);
}

#if defined(__SSE2__)
bool have_sse2() {
  return true;
}

std::size_t sse2(const char* data, std::size_t from, std::size_t to, std::size_t end,
                 std::string_view text) {
  if (text.empty()) return from;
  const unsigned char* p = bytes(data);
  const __m128i cr = _mm_set1_epi8('\r'), lf = _mm_set1_epi8('\n'),
                ctrl_z = _mm_set1_epi8(static_cast<char>(kCtrlZ)),
                first = _mm_set1_epi8(text.front()), last = _mm_set1_epi8(text.back());
  const std::size_t back = text.size() - 1;
  std::size_t i = from;
  for (const std::size_t stop = blocks_end(from, to, end, text.size()); i < stop; i += kBlock) {
    std::uint64_t mask = 0;
    for (std::size_t j = 0; j < kBlock; j += 16) {
      const unsigned char* q = p + i + j;
      const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
      const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 1));
      const __m128i tail = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + back));
      const __m128i lone_cr = _mm_andnot_si128(_mm_cmpeq_epi8(next, lf), _mm_cmpeq_epi8(here, cr));
      const __m128i key = _mm_and_si128(_mm_cmpeq_epi8(here, first), _mm_cmpeq_epi8(tail, last));
      const __m128i hit = _mm_or_si128(_mm_or_si128(lone_cr, key), _mm_cmpeq_epi8(here, ctrl_z));
      mask |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(hit))) << j;
    }
    std::size_t at;
    if (mask != 0 && first_in_block(p, i, mask, end, text, at)) return at;
  }
  return byte_by_byte(p, i, to, end, text);
}
#else
bool have_sse2() {
  return false;
}
std::size_t sse2(const char* data, std::size_t from, std::size_t to, std::size_t end,
                 std::string_view text) {
  return plain(data, from, to, end, text);
}
#endif

#if defined(__x86_64__)
bool have_avx2() {
  return __builtin_cpu_supports("avx2");
}

__attribute__((target("avx2"))) std::size_t avx2(const char* data, std::size_t from, std::size_t to,
                                                 std::size_t end, std::string_view text) {
  if (text.empty()) return from;
  const unsigned char* p = bytes(data);
  const __m256i cr = _mm256_set1_epi8('\r'), lf = _mm256_set1_epi8('\n'),
                ctrl_z = _mm256_set1_epi8(static_cast<char>(kCtrlZ)),
                first = _mm256_set1_epi8(text.front()), last = _mm256_set1_epi8(text.back());
  const std::size_t back = text.size() - 1;
  std::size_t i = from;
  for (const std::size_t stop = blocks_end(from, to, end, text.size()); i < stop; i += kBlock) {
    // Two vectors a block, joined before the one branch: nearly every block has no hit.
    __m256i hits[2];
    for (int half = 0; half < 2; ++half) {
      const unsigned char* q = p + i + 32 * half;
      const __m256i here = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q));
      const __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + 1));
      const __m256i tail = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + back));
      const __m256i lone_cr =
          _mm256_andnot_si256(_mm256_cmpeq_epi8(next, lf), _mm256_cmpeq_epi8(here, cr));
      const __m256i key =
          _mm256_and_si256(_mm256_cmpeq_epi8(here, first), _mm256_cmpeq_epi8(tail, last));
      hits[half] = _mm256_or_si256(_mm256_or_si256(lone_cr, key), _mm256_cmpeq_epi8(here, ctrl_z));
    }
    const __m256i any = _mm256_or_si256(hits[0], hits[1]);
    if (__builtin_expect(_mm256_testz_si256(any, any), 1)) continue;
    const std::uint64_t mask =
        static_cast<std::uint32_t>(_mm256_movemask_epi8(hits[0])) |
        static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(hits[1]))) << 32;
    std::size_t at;
    if (first_in_block(p, i, mask, end, text, at)) return at;
  }
  return byte_by_byte(p, i, to, end, text);
}
#else
bool have_avx2() {
  return false;
}
std::size_t avx2(const char* data, std::size_t from, std::size_t to, std::size_t end,
                 std::string_view text) {
  return sse2(data, from, to, end, text);
}
#endif

}  // namespace candidate_impl

std::size_t find_candidate(const char* data, std::size_t from, std::size_t to, std::size_t end,
                           std::string_view text) {
  static const candidate_impl::Way way = candidate_impl::have_avx2()   ? candidate_impl::avx2
                                         : candidate_impl::have_sse2() ? candidate_impl::sse2
                                                                       : candidate_impl::plain;
  return way(data, from, to, end, text);
}
