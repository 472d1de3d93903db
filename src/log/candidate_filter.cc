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

// What one call knows of its text: the two rare bytes its vectors test, and, made only
// when a first CR run is judged, which pairs of bytes stand side by side in it.
class Search {
 public:
  explicit Search(const CandidateText& t) : text(t.text), first(t.first), second(t.second) {
    first_byte = static_cast<unsigned char>(text[first]);
    second_byte = static_cast<unsigned char>(text[second]);
  }

  // False when |a| then |b| stand nowhere side by side in the text; true when they do,
  // or when another pair of the text has the same hash.
  bool may_stand_together(unsigned char a, unsigned char b) {
    if (!pairs_made_) {
      memset(pairs_, 0, sizeof pairs_);
      for (std::size_t s = 1; s < text.size(); ++s) {
        const unsigned h =
            hash(static_cast<unsigned char>(text[s - 1]), static_cast<unsigned char>(text[s]));
        pairs_[h / 64] |= std::uint64_t{1} << (h % 64);
      }
      pairs_made_ = true;
    }
    const unsigned h = hash(a, b);
    return (pairs_[h / 64] >> (h % 64) & 1) != 0;
  }

  const std::string_view text;
  std::size_t first, second;
  unsigned char first_byte, second_byte;

 private:
  static unsigned hash(unsigned char a, unsigned char b) {
    return static_cast<std::uint32_t>((unsigned{a} << 8 | b) * 0x9E3779B1u) >> 22;  // 0 to 1023
  }
  std::uint64_t pairs_[16];
  bool pairs_made_ = false;
};

// Whether text[0, s) stands just before |run| and text[s, size) just after |c|, CRs
// skipped, within one line; a byte below |lo| or from |hi| on is unknown and matches.
bool split_fits(const unsigned char* p, std::size_t run, std::size_t c, std::size_t lo,
                std::size_t hi, std::string_view text, std::size_t s) {
  std::size_t j = run;
  for (std::size_t k = s; k > 0;) {
    if (j == lo) break;  // unknown from here on
    const unsigned char b = p[--j];
    if (b == '\r') continue;
    if (b == '\n' || b != static_cast<unsigned char>(text[k - 1])) return false;
    --k;
  }
  j = c + 1;
  for (std::size_t k = s; k < text.size() && j < hi;) {  // from |hi| on unknown
    const unsigned char b = p[j++];
    if (b == '\r') continue;
    if (b == '\n' || b != static_cast<unsigned char>(text[k])) return false;
    ++k;
  }
  return true;
}

// Whether the text can be formed across the run of CRs [run, c]. Out of line: few runs
// get this far.
[[gnu::noinline]] bool crosses_run(const unsigned char* p, std::size_t run, std::size_t c,
                                   std::size_t lo, std::size_t hi, std::string_view text) {
  for (std::size_t s = 1; s < text.size(); ++s) {
    if (split_fits(p, run, c, lo, hi, text, s)) return true;
  }
  return false;
}

// Whether the CR at |c| is the last of a run whose dropping could form the text across
// it, as the header defines it: only bytes of |p| at most kCandidateReach from |c| and
// before |end| are known.
inline bool joins_text(const unsigned char* p, std::size_t c, std::size_t end, Search& search) {
  if (search.text.size() < 2 || (c + 1 < end && p[c + 1] == '\r')) return false;
  const std::size_t lo = c >= kCandidateReach ? c - kCandidateReach : 0;
  const std::size_t hi = std::min(end, c + kCandidateReach + 1);
  std::size_t run = c;
  while (run > lo && p[run - 1] == '\r') --run;
  const bool left_known = run > lo, right_known = c + 1 < hi;
  if (left_known && p[run - 1] == '\n') return false;
  if (right_known && p[c + 1] == '\n') return false;
  // Nearly every run ends here, as in a log with CR-only line ends: the two bytes it
  // joins must stand side by side in the text.
  if (left_known && right_known && !search.may_stand_together(p[run - 1], p[c + 1])) return false;
  return crosses_run(p, run, c, lo, hi, search.text);
}

// The rule itself, for one offset.
inline bool candidate_at(const unsigned char* p, std::size_t i, std::size_t end, Search& search) {
  if (p[i] == kCtrlZ) return true;
  if (p[i] == '\r') return joins_text(p, i, end, search);
  const std::string_view text = search.text;
  return i + text.size() <= end && memcmp(p + i, text.data(), text.size()) == 0;
}

std::size_t byte_by_byte(const unsigned char* p, std::size_t i, std::size_t to, std::size_t end,
                         Search& search) {
  for (; i < to; ++i) {
    if (candidate_at(p, i, end, search)) return i;
  }
  return to;
}

// Looks at the hits of one block, |mask| bit b for offset i + b, in order. Out of line,
// so that the vector loop keeps its registers.
[[gnu::noinline]] bool first_in_block(const unsigned char* p, std::size_t i, std::uint64_t mask,
                                      std::size_t end, Search& search, std::size_t& at) {
  for (; mask != 0; mask &= mask - 1) {
    const std::size_t j = i + static_cast<std::size_t>(__builtin_ctzll(mask));
    // A lone CR between two bytes that stand nowhere side by side in the text joins
    // nothing: the common case in a log with CR-only line ends, decided here at once.
    // In a block the bytes on both sides are there to be read.
    if (p[j] == '\r' && p[j - 1] != '\r' && !search.may_stand_together(p[j - 1], p[j + 1]))
      continue;
    if (candidate_at(p, j, end, search)) {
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
                                               std::size_t end, Search& search,
                                               const BlockMask& block_mask) {
  const unsigned char* p = bytes(data);
  if (from == 0 && to > 0 && candidate_at(p, 0, end, search)) return 0;
  std::size_t i = blocks_begin(from);
  if (i > to) return to;
  for (const std::size_t stop = blocks_end(i, to, end, search.text.size()); i < stop; i += kBlock) {
    const std::uint64_t mask = block_mask(p + i);
    std::size_t at;
    if (__builtin_expect(mask != 0, 0) && first_in_block(p, i, mask, end, search, at)) return at;
  }
  return byte_by_byte(p, i, to, end, search);
}

}  // namespace

namespace candidate_impl {

RarePair rare_pair(std::string_view text) {
  if (text.size() < 2) return {0, 0};
  // The two least of (frequency, offset), packed so that one comparison orders them and
  // the loop has no branch: a text given as a string_view is made ready on every call,
  // which can be once a line.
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
                  const CandidateText& text) {
  if (text.text.empty()) return from;
  Search search(text);
  return scan(data, from, to, end, search, [&search](const unsigned char* q) {
    std::uint64_t mask = 0;
    for (std::size_t b = 0; b < kBlock; ++b, ++q) {
      const bool hit =
          (q[0] == kCtrlZ) | ((q[0] == '\r') & (q[-1] != '\n') & (q[1] != '\n') & (q[1] != '\r')) |
          ((q[search.first] == search.first_byte) & (q[search.second] == search.second_byte));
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
                 const CandidateText& text) {
  if (text.text.empty()) return from;
  Search search(text);
  const Sse2Mask mask{_mm_set1_epi8('\r'),
                      _mm_set1_epi8('\n'),
                      _mm_set1_epi8(static_cast<char>(kCtrlZ)),
                      _mm_set1_epi8(static_cast<char>(search.first_byte)),
                      _mm_set1_epi8(static_cast<char>(search.second_byte)),
                      search.first,
                      search.second};
  return scan(data, from, to, end, search, mask);
}
#else
bool have_sse2() {
  return false;
}
std::size_t sse2(const char* data, std::size_t from, std::size_t to, std::size_t end,
                 const CandidateText& text) {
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
                                                 std::size_t end, const CandidateText& text) {
  if (text.text.empty()) return from;
  Search search(text);
  const Avx2Mask mask{_mm256_set1_epi8('\r'),
                      _mm256_set1_epi8('\n'),
                      _mm256_set1_epi8(static_cast<char>(kCtrlZ)),
                      _mm256_set1_epi8(static_cast<char>(search.first_byte)),
                      _mm256_set1_epi8(static_cast<char>(search.second_byte)),
                      search.first,
                      search.second};
  return scan(data, from, to, end, search, mask);
}
#else
bool have_avx2() {
  return false;
}
std::size_t avx2(const char* data, std::size_t from, std::size_t to, std::size_t end,
                 const CandidateText& text) {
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
                 const CandidateText& text) {
  if (text.text.empty()) return from;
  Search search(text);
  static const uint8_t kBits[16] = {1, 2, 4, 8, 16, 32, 64, 128, 1, 2, 4, 8, 16, 32, 64, 128};
  const NeonMask mask{vdupq_n_u8('\r'),
                      vdupq_n_u8('\n'),
                      vdupq_n_u8(kCtrlZ),
                      vdupq_n_u8(search.first_byte),
                      vdupq_n_u8(search.second_byte),
                      vld1q_u8(kBits),
                      search.first,
                      search.second};
  return scan(data, from, to, end, search, mask);
}
#else
bool have_neon() {
  return false;
}
std::size_t neon(const char* data, std::size_t from, std::size_t to, std::size_t end,
                 const CandidateText& text) {
  return plain(data, from, to, end, text);
}
#endif

}  // namespace candidate_impl

CandidateText::CandidateText(std::string_view t) : text(t) {
  const candidate_impl::RarePair pair = candidate_impl::rare_pair(t);
  first = pair.first;
  second = pair.second;
}

std::size_t find_candidate(const char* data, std::size_t from, std::size_t to, std::size_t end,
                           const CandidateText& text) {
  using namespace candidate_impl;
  static const Way way = have_neon() ? neon : have_avx2() ? avx2 : have_sse2() ? sse2 : plain;
  return way(data, from, to, end, text);
}
