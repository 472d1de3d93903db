#include "log/candidate_filter.h"

#include <string.h>

#include <algorithm>
#include <cstdint>

#if defined(__x86_64__) || defined(__SSE2__)
#include <immintrin.h>
#endif
#if defined(__aarch64__)
#include <arm_neon.h>
#endif

namespace {

constexpr unsigned char kCtrlZ = 0x1A;

// The filters test this many bytes at a time; only a block with a hit is looked at
// byte by byte.
constexpr std::size_t kBlock = 64;

// How often each byte stands in log text, in parts per 10,000: the mean of three
// measured sources with equal weight, a board log from `brevonta-loggen --size
// 50000000`, the English of the licence texts in /usr/share/common-licenses (GPL-3,
// GFDL-1.3, Apache-2.0, MPL-2.0, LGPL-2.1, Artistic) and a Debian machine's package
// logs (dpkg.log, alternatives.log, apt's history.log and term.log). A byte seen at all
// counts at least 1. Blanks, lower-case letters, digits and colons are everywhere (the
// time that starts every line); capitals, commas and asterisks are rare, so a key's
// rarest two bytes seldom both stand at its distance by chance.
constexpr std::uint16_t kFrequency[256] = {
    0,    0,   0,   0,   0,   0,   0,   0,   0,   1,   192, 0,  1,   99,  0,   0,    // 0x00
    0,    0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,  0,   0,   0,   0,    // 0x10
    1280, 1,   9,   0,   0,   3,   0,   2,   32,  31,  17,  21, 64,  192, 237, 49,   // 0x20
    225,  255, 278, 130, 162, 80,  127, 46,  46,  55,  232, 1,  8,   1,   8,   1,    // 0x30
    1,    58,  9,   52,  43,  77,  26,  5,   17,  53,  6,   17, 84,  37,  42,  50,   // 0x40
    57,   7,   30,  85,  57,  8,   28,  14,  1,   17,  13,  1,  0,   1,   0,   10,   // 0x50
    1,    421, 121, 171, 251, 631, 111, 141, 127, 382, 8,   55, 229, 168, 424, 390,  // 0x60
    128,  4,   270, 373, 412, 196, 46,  49,  17,  79,  5,   0,  0,   0,   3,   0,    // 0x70
    0,    0,   0,   0,   0,   0,   1,   0,   0,   0,   0,   0,  0,   0,   0,   0,    // 0x80
    0,    1,   1,   0,   0,   0,   0,   0,   0,   0,   0,   0,  0,   0,   0,   0,    // 0x90
    0,    1,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,  0,   1,   0,   0,    // 0xA0
    0,    0,   0,   0,   0,   0,   0,   0,   0,   0,   1,   0,  0,   0,   0,   0,    // 0xB0
    0,    0,   0,   1,   0,   1,   0,   0,   0,   0,   0,   0,  0,   0,   0,   0,    // 0xC0
    0,    0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,  0,   0,   0,   0,    // 0xD0
    0,    0,   1,   0,   0,   0,   0,   0,   0,   0,   0,   0,  0,   0,   0,   0,    // 0xE0
    0,    0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,  0,   0,   0,   0,    // 0xF0
};

const unsigned char* bytes(const char* data) {
  return reinterpret_cast<const unsigned char*>(data);
}

// The two bytes of the text that the ways test, and their offsets in it.
struct Probe {
  std::size_t first, second;
  unsigned char first_byte, second_byte;
};

Probe make_probe(std::string_view text) {
  const candidate_impl::RarePair pair = candidate_impl::rare_pair(text);
  return {pair.first, pair.second, static_cast<unsigned char>(text[pair.first]),
          static_cast<unsigned char>(text[pair.second])};
}

// Whether the CR at |c| is the last of a run whose dropping could form |text| across it,
// as the header defines it: the bytes on the two sides, CRs dropped, up to an LF or the
// start of |p|, and unknown from kCandidateReach away from |c| or from |end| on.
bool joins_text(const unsigned char* p, std::size_t c, std::size_t end, std::string_view text) {
  const std::size_t size = text.size();
  if (size < 2 || (c + 1 < end && p[c + 1] == '\r')) return false;
  const std::size_t lo = c >= kCandidateReach ? c - kCandidateReach : 0;
  const std::size_t hi = std::min(end, c + kCandidateReach + 1);
  std::size_t run = c;
  while (run > lo && p[run - 1] == '\r') --run;
  // A side is "open" when it is cut short by what is unknown rather than by an LF or
  // the start of the data.
  const bool left_known = run > lo, right_known = c + 1 < hi;
  if (left_known ? p[run - 1] == '\n' : lo == 0) return false;
  if (right_known && p[c + 1] == '\n') return false;
  // Nearly every run ends here: the two bytes it joins must stand side by side in the
  // text (or be unknown).
  std::size_t s = 1;
  for (; s < size; ++s) {
    if ((!left_known || static_cast<unsigned char>(text[s - 1]) == p[run - 1]) &&
        (!right_known || static_cast<unsigned char>(text[s]) == p[c + 1]))
      break;
  }
  if (s == size) return false;

  // The bytes on each side, CRs dropped: at most size - 1 of them are ever needed.
  unsigned char left[kCandidateReach], right[kCandidateReach];
  const std::size_t want = std::min(size - 1, kCandidateReach);
  std::size_t left_n = 0, right_n = 0;
  std::size_t j = run;
  for (; j > lo && left_n < want && p[j - 1] != '\n'; --j) {
    if (p[j - 1] != '\r') left[kCandidateReach - ++left_n] = p[j - 1];
  }
  const bool left_open = left_n < want && j == lo && lo > 0;
  j = c + 1;
  for (; j < hi && right_n < want && p[j] != '\n'; ++j) {
    if (p[j] != '\r') right[right_n++] = p[j];
  }
  const bool right_open = right_n < want && j == hi;
  const unsigned char* left_end = left + kCandidateReach;
  for (; s < size; ++s) {
    const std::size_t need_left = s, need_right = size - s;
    if ((need_left > left_n && !left_open) || (need_right > right_n && !right_open)) continue;
    const std::size_t l = std::min(need_left, left_n), r = std::min(need_right, right_n);
    if (memcmp(left_end - l, text.data() + s - l, l) == 0 && memcmp(right, text.data() + s, r) == 0)
      return true;
  }
  return false;
}

// The rule itself, for one offset.
inline bool candidate_at(const unsigned char* p, std::size_t i, std::size_t end,
                         std::string_view text) {
  if (p[i] == kCtrlZ) return true;
  if (p[i] == '\r') return joins_text(p, i, end, text);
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

// Where whole blocks may start: a block also loads the byte before it (so none starts
// at 0), the byte after it and the bytes up to the text's length after it, all before
// |end|, and it lies before |to|.
inline std::size_t blocks_begin(std::size_t from) {
  return std::max<std::size_t>(from, 1);
}
inline std::size_t blocks_end(std::size_t begin, std::size_t to, std::size_t end,
                              std::size_t length) {
  const std::size_t limit = std::min(to, end >= length ? end - length : 0);
  return limit >= begin + kBlock ? limit - kBlock + 1 : begin;
}

// What every way does around its blocks: offset 0 and the tail byte by byte, the
// blocks between with |block_mask|, which gives bit b for a hit at q + b. Inlined
// into each way, so that a way's vector code is built for its own processor.
template <typename BlockMask>
[[gnu::always_inline]] inline std::size_t scan(const char* data, std::size_t from, std::size_t to,
                                               std::size_t end, std::string_view text,
                                               const BlockMask& block_mask) {
  const unsigned char* p = bytes(data);
  if (from == 0 && to > 0 && candidate_at(p, 0, end, text)) return 0;
  std::size_t i = blocks_begin(from);
  if (i > to) return to;
  for (const std::size_t stop = blocks_end(i, to, end, text.size()); i < stop; i += kBlock) {
    const std::uint64_t mask = block_mask(p + i);
    std::size_t at;
    if (__builtin_expect(mask != 0, 0) && first_in_block(p, i, mask, end, text, at)) return at;
  }
  return byte_by_byte(p, i, to, end, text);
}

}  // namespace

namespace candidate_impl {

RarePair rare_pair(std::string_view text) {
  if (text.size() < 2) return {0, 0};
  // The two least of (frequency, offset), packed so that one comparison orders them and
  // the loop has no branch: it runs on every call, so often once a line.
  std::uint64_t least = UINT64_MAX, second = UINT64_MAX;
  for (std::size_t k = 0; k < text.size(); ++k) {
    const std::uint64_t v =
        std::uint64_t{kFrequency[static_cast<unsigned char>(text[k])]} << 32 | k;
    second = std::min(second, std::max(least, v));
    least = std::min(least, v);
  }
  const std::size_t a = static_cast<std::uint32_t>(least), b = static_cast<std::uint32_t>(second);
  return {std::min(a, b), std::max(a, b)};
}

std::size_t plain(const char* data, std::size_t from, std::size_t to, std::size_t end,
                  std::string_view text) {
  if (text.empty()) return from;
  const Probe probe = make_probe(text);
  return scan(data, from, to, end, text, [&probe](const unsigned char* q) {
    std::uint64_t mask = 0;
    for (std::size_t b = 0; b < kBlock; ++b, ++q) {
      const bool hit =
          (q[0] == kCtrlZ) | ((q[0] == '\r') & (q[-1] != '\n') & (q[1] != '\n') & (q[1] != '\r')) |
          ((q[probe.first] == probe.first_byte) & (q[probe.second] == probe.second_byte));
      mask |= static_cast<std::uint64_t>(hit) << b;
    }
    return mask;
  });
}

// Each vector way tests every byte of a block in two steps. For every block, as cheaply
// as it can: a Ctrl-Z, the text's two rare bytes at their offsets from it, or a CR not
// followed by LF. Only in a block with a hit: the CRs with an LF before them or a CR
// after them (LF CR and CR CR LF line ends; the exact check looks at a run from its last
// CR) are dropped, so that such logs never reach the exact check.

#if defined(__SSE2__)
bool have_sse2() {
  return true;
}

namespace {
struct Sse2Mask {
  __m128i cr, lf, ctrl_z, first, second;
  std::size_t first_at, second_at;

  static __m128i load(const unsigned char* q) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
  }
  __m128i coarse(const unsigned char* q) const {
    const __m128i here = load(q);
    const __m128i cr_not_lf =
        _mm_andnot_si128(_mm_cmpeq_epi8(load(q + 1), lf), _mm_cmpeq_epi8(here, cr));
    const __m128i key = _mm_and_si128(_mm_cmpeq_epi8(load(q + first_at), first),
                                      _mm_cmpeq_epi8(load(q + second_at), second));
    return _mm_or_si128(_mm_or_si128(cr_not_lf, key), _mm_cmpeq_epi8(here, ctrl_z));
  }
  std::uint64_t fine(const unsigned char* q, __m128i coarse) const {
    const __m128i beside =
        _mm_or_si128(_mm_cmpeq_epi8(load(q - 1), lf), _mm_cmpeq_epi8(load(q + 1), cr));
    const __m128i harmless = _mm_and_si128(_mm_cmpeq_epi8(load(q), cr), beside);
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_andnot_si128(harmless, coarse)));
  }
  std::uint64_t operator()(const unsigned char* q) const {
    const __m128i h0 = coarse(q), h1 = coarse(q + 16), h2 = coarse(q + 32), h3 = coarse(q + 48);
    if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(h0, h1), _mm_or_si128(h2, h3))) == 0) return 0;
    return fine(q, h0) | fine(q + 16, h1) << 16 | fine(q + 32, h2) << 32 | fine(q + 48, h3) << 48;
  }
};
}  // namespace

std::size_t sse2(const char* data, std::size_t from, std::size_t to, std::size_t end,
                 std::string_view text) {
  if (text.empty()) return from;
  const Probe probe = make_probe(text);
  const Sse2Mask mask{_mm_set1_epi8('\r'),
                      _mm_set1_epi8('\n'),
                      _mm_set1_epi8(static_cast<char>(kCtrlZ)),
                      _mm_set1_epi8(static_cast<char>(probe.first_byte)),
                      _mm_set1_epi8(static_cast<char>(probe.second_byte)),
                      probe.first,
                      probe.second};
  return scan(data, from, to, end, text, mask);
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

namespace {
struct Avx2Mask {
  __m256i cr, lf, ctrl_z, first, second;
  std::size_t first_at, second_at;

  __attribute__((target("avx2"))) static __m256i load(const unsigned char* q) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q));
  }
  __attribute__((target("avx2"))) __m256i coarse(const unsigned char* q) const {
    const __m256i here = load(q);
    const __m256i cr_not_lf =
        _mm256_andnot_si256(_mm256_cmpeq_epi8(load(q + 1), lf), _mm256_cmpeq_epi8(here, cr));
    const __m256i key = _mm256_and_si256(_mm256_cmpeq_epi8(load(q + first_at), first),
                                         _mm256_cmpeq_epi8(load(q + second_at), second));
    return _mm256_or_si256(_mm256_or_si256(cr_not_lf, key), _mm256_cmpeq_epi8(here, ctrl_z));
  }
  __attribute__((target("avx2"))) std::uint64_t fine(const unsigned char* q, __m256i coarse) const {
    const __m256i beside =
        _mm256_or_si256(_mm256_cmpeq_epi8(load(q - 1), lf), _mm256_cmpeq_epi8(load(q + 1), cr));
    const __m256i harmless = _mm256_and_si256(_mm256_cmpeq_epi8(load(q), cr), beside);
    return static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_andnot_si256(harmless, coarse)));
  }
  __attribute__((target("avx2"))) std::uint64_t operator()(const unsigned char* q) const {
    const __m256i h0 = coarse(q), h1 = coarse(q + 32);
    const __m256i any = _mm256_or_si256(h0, h1);
    if (_mm256_testz_si256(any, any)) return 0;
    return fine(q, h0) | fine(q + 32, h1) << 32;
  }
};
}  // namespace

__attribute__((target("avx2"))) std::size_t avx2(const char* data, std::size_t from, std::size_t to,
                                                 std::size_t end, std::string_view text) {
  if (text.empty()) return from;
  const Probe probe = make_probe(text);
  const Avx2Mask mask{_mm256_set1_epi8('\r'),
                      _mm256_set1_epi8('\n'),
                      _mm256_set1_epi8(static_cast<char>(kCtrlZ)),
                      _mm256_set1_epi8(static_cast<char>(probe.first_byte)),
                      _mm256_set1_epi8(static_cast<char>(probe.second_byte)),
                      probe.first,
                      probe.second};
  return scan(data, from, to, end, text, mask);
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

#if defined(__aarch64__)
bool have_neon() {
  return true;
}

namespace {
struct NeonMask {
  uint8x16_t cr, lf, ctrl_z, first, second, bits;
  std::size_t first_at, second_at;

  uint8x16_t coarse(const unsigned char* q) const {
    const uint8x16_t here = vld1q_u8(q);
    const uint8x16_t cr_not_lf = vbicq_u8(vceqq_u8(here, cr), vceqq_u8(vld1q_u8(q + 1), lf));
    const uint8x16_t key = vandq_u8(vceqq_u8(vld1q_u8(q + first_at), first),
                                    vceqq_u8(vld1q_u8(q + second_at), second));
    return vorrq_u8(vorrq_u8(cr_not_lf, key), vceqq_u8(here, ctrl_z));
  }
  uint8x16_t fine(const unsigned char* q, uint8x16_t coarse) const {
    const uint8x16_t beside =
        vorrq_u8(vceqq_u8(vld1q_u8(q - 1), lf), vceqq_u8(vld1q_u8(q + 1), cr));
    const uint8x16_t harmless = vandq_u8(vceqq_u8(vld1q_u8(q), cr), beside);
    return vandq_u8(vbicq_u8(coarse, harmless), bits);
  }
  std::uint64_t operator()(const unsigned char* q) const {
    const uint8x16_t h0 = coarse(q), h1 = coarse(q + 16), h2 = coarse(q + 32), h3 = coarse(q + 48);
    // One horizontal maximum for all four vectors first.
    if (vmaxvq_u8(vorrq_u8(vorrq_u8(h0, h1), vorrq_u8(h2, h3))) == 0) return 0;
    // NEON has no movemask: each byte keeps its own bit of |bits| (1 to 128 in each
    // half), and pairwise additions fold the 64 bytes into 8, bit b for byte b.
    const uint8x16_t s01 = vpaddq_u8(fine(q, h0), fine(q + 16, h1));
    const uint8x16_t s23 = vpaddq_u8(fine(q + 32, h2), fine(q + 48, h3));
    const uint8x16_t s = vpaddq_u8(s01, s23);
    return vgetq_lane_u64(vreinterpretq_u64_u8(vpaddq_u8(s, s)), 0);
  }
};
}  // namespace

std::size_t neon(const char* data, std::size_t from, std::size_t to, std::size_t end,
                 std::string_view text) {
  if (text.empty()) return from;
  const Probe probe = make_probe(text);
  static const uint8_t kBits[16] = {1, 2, 4, 8, 16, 32, 64, 128, 1, 2, 4, 8, 16, 32, 64, 128};
  const NeonMask mask{vdupq_n_u8('\r'),
                      vdupq_n_u8('\n'),
                      vdupq_n_u8(kCtrlZ),
                      vdupq_n_u8(probe.first_byte),
                      vdupq_n_u8(probe.second_byte),
                      vld1q_u8(kBits),
                      probe.first,
                      probe.second};
  return scan(data, from, to, end, text, mask);
}
#else
bool have_neon() {
  return false;
}
std::size_t neon(const char* data, std::size_t from, std::size_t to, std::size_t end,
                 std::string_view text) {
  return plain(data, from, to, end, text);
}
#endif

}  // namespace candidate_impl

std::size_t find_candidate(const char* data, std::size_t from, std::size_t to, std::size_t end,
                           std::string_view text) {
  using namespace candidate_impl;
  static const Way way = have_neon() ? neon : have_avx2() ? avx2 : have_sse2() ? sse2 : plain;
  return way(data, from, to, end, text);
}
