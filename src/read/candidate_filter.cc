#include "read/candidate_filter.h"

#include <string.h>

#include <algorithm>
#include <cstdint>
#include <type_traits>

#include "platform/cpu_features.h"
#include "read/pieces.h"

#if defined(__x86_64__) || defined(__SSE2__)
#include <immintrin.h>
#endif
#if defined(__aarch64__)
#include <arm_neon.h>
#endif

namespace {

using pieces::kCr;
using pieces::kCtrlZ;
using pieces::kLf;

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
class SoughtText {
 public:
  explicit SoughtText(const CandidateText& t) : text(t.text), first(t.first), second(t.second) {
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
    if (b == kCr) continue;
    if (b == kLf || b != static_cast<unsigned char>(text[k - 1])) return false;
    --k;
  }
  j = c + 1;
  for (std::size_t k = s; k < text.size() && j < hi;) {  // from |hi| on unknown
    const unsigned char b = p[j++];
    if (b == kCr) continue;
    if (b == kLf || b != static_cast<unsigned char>(text[k])) return false;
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
inline bool joins_text(const unsigned char* p, std::size_t c, std::size_t end, SoughtText& sought) {
  if (sought.text.size() < 2 || (c + 1 < end && p[c + 1] == kCr)) return false;
  const std::size_t lo = c >= kCandidateReach ? c - kCandidateReach : 0;
  const std::size_t hi = std::min(end, c + kCandidateReach + 1);
  std::size_t run = c;
  while (run > lo && p[run - 1] == kCr) --run;
  const bool left_known = run > lo, right_known = c + 1 < hi;
  if (left_known && p[run - 1] == kLf) return false;
  if (right_known && p[c + 1] == kLf) return false;
  // Nearly every run ends here, as in a log with CR-only line ends: the two bytes it
  // joins must stand side by side in the text.
  if (left_known && right_known && !sought.may_stand_together(p[run - 1], p[c + 1])) return false;
  return crosses_run(p, run, c, lo, hi, sought.text);
}

// The rule itself, for one offset.
inline bool candidate_at(const unsigned char* p, std::size_t i, std::size_t end,
                         SoughtText& sought) {
  if (p[i] == kCtrlZ) return true;
  if (p[i] == kCr) return joins_text(p, i, end, sought);
  const std::string_view text = sought.text;
  return i + text.size() <= end && memcmp(p + i, text.data(), text.size()) == 0;
}

std::size_t byte_by_byte(const unsigned char* p, std::size_t i, std::size_t to, std::size_t end,
                         SoughtText& sought) {
  for (; i < to; ++i) {
    if (candidate_at(p, i, end, sought)) return i;
  }
  return to;
}

// Looks at the hits of one block, |mask| bit b for offset i + b, in order. Out of line,
// so that the vector loop keeps its registers.
[[gnu::noinline]] bool first_in_block(const unsigned char* p, std::size_t i, std::uint64_t mask,
                                      std::size_t end, SoughtText& sought, std::size_t& at) {
  for (; mask != 0; mask &= mask - 1) {
    const std::size_t j = i + static_cast<std::size_t>(__builtin_ctzll(mask));
    // A lone CR between two bytes that stand nowhere side by side in the text joins
    // nothing: the common case in a log with CR-only line ends, decided here at once.
    // In a block the bytes on both sides are there to be read.
    if (p[j] == kCr && p[j - 1] != kCr && !sought.may_stand_together(p[j - 1], p[j + 1])) continue;
    if (candidate_at(p, j, end, sought)) {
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

// What a block's tests found. The vector loaded for the text's first rare byte, at
// |first| in it, is also the one in which CRs and Ctrl-Z are looked for, with the one
// after it for what follows a CR: so |text| bit b is for the text starting at q + b, but
// |crz| bit b for the byte at q + first + b.
struct BlockBits {
  std::uint64_t text = 0, crz = 0;
};

// The ways: the rule of candidate_blocks.h over one vector type each. Every function
// that handles a vector of AVX2 or AVX-512 must be built for it: those ways' copies of the
// rule stand in regions that build every function in them so.
#define CANDIDATE_PRAGMA(text) _Pragma(#text)
#if defined(__clang__)
#define CANDIDATE_TARGET_BEGIN(set) \
  CANDIDATE_PRAGMA(clang attribute push(__attribute__((target(set))), apply_to = function))
#define CANDIDATE_TARGET_END CANDIDATE_PRAGMA(clang attribute pop)
#else
#define CANDIDATE_TARGET_BEGIN(set) \
  CANDIDATE_PRAGMA(GCC push_options) CANDIDATE_PRAGMA(GCC target(set))
#define CANDIDATE_TARGET_END CANDIDATE_PRAGMA(GCC pop_options)
#endif

// Out of line, and for GCC not specialised for its caller either: told that a block's
// vectors of CR and LF are constants, GCC 12 makes them anew on every call instead of
// loading them, 6 instructions more a block with a hit.
#if __has_cpp_attribute(gnu::noipa)
#define CANDIDATE_OUT_OF_LINE [[gnu::noipa]]
#else
#define CANDIDATE_OUT_OF_LINE [[gnu::noinline]]
#endif

// What every processor the build is for has.
namespace baseline {
#include "read/candidate_blocks.h"

// One byte at a time, in any C++.
struct Plain : Lanes<unsigned char> {
  static std::uint64_t mask(const unsigned char (&block)[kBlock]) {
    std::uint64_t bits = 0;
    for (std::size_t b = 0; b < kBlock; ++b) bits |= std::uint64_t{block[b]} << b;
    return bits;
  }
  static bool any(unsigned char v) { return v != 0; }
};

#if defined(__SSE2__)
typedef signed char Bytes16 __attribute__((vector_size(16)));
struct Sse2 : Lanes<Bytes16> {
  static __m128i raw(Bytes16 v) { return reinterpret_cast<__m128i>(v); }
  // And-not and or as the instructions, on the intrinsics' 64-bit lanes. On bytes GCC 12
  // turns ~(x == y) into x != y, which takes two instructions, and reorders the ors of
  // the quiet test: 71 instructions for two quiet blocks instead of 69.
  static Bytes16 andnot(Bytes16 a, Bytes16 b) {
    return reinterpret_cast<Bytes16>(_mm_andnot_si128(raw(b), raw(a)));
  }
  static Bytes16 or_(Bytes16 a, Bytes16 b) {
    return reinterpret_cast<Bytes16>(_mm_or_si128(raw(a), raw(b)));
  }
  static std::uint64_t bits(Bytes16 v) { return static_cast<unsigned>(_mm_movemask_epi8(raw(v))); }
  static std::uint64_t mask(const Bytes16 (&block)[4]) {
    return bits(block[0]) | bits(block[1]) << 16 | bits(block[2]) << 32 | bits(block[3]) << 48;
  }
  static bool any(Bytes16 v) { return bits(v) != 0; }
};
#endif

#if defined(__aarch64__)
struct Neon : Lanes<int8x16_t> {
  // NEON has no movemask: each byte keeps its own bit (1 to 128 in each half), and
  // pairwise additions fold 64 bytes into 8, bit b for byte b.
  static uint8x16_t own_bit(int8x16_t v) {
    static const std::uint8_t kBits[16] = {1, 2, 4, 8, 16, 32, 64, 128,
                                           1, 2, 4, 8, 16, 32, 64, 128};
    return vandq_u8(vreinterpretq_u8_s8(v), vld1q_u8(kBits));
  }
  static std::uint64_t mask(const int8x16_t (&block)[4]) {
    const uint8x16_t s01 = vpaddq_u8(own_bit(block[0]), own_bit(block[1]));
    const uint8x16_t s23 = vpaddq_u8(own_bit(block[2]), own_bit(block[3]));
    const uint8x16_t s = vpaddq_u8(s01, s23);
    return vgetq_lane_u64(vreinterpretq_u64_u8(vpaddq_u8(s, s)), 0);
  }
  // One horizontal maximum for the whole vector.
  static bool any(int8x16_t v) { return vmaxvq_u8(vreinterpretq_u8_s8(v)) != 0; }
};
#endif
}  // namespace baseline

#if defined(__x86_64__)
CANDIDATE_TARGET_BEGIN("avx2")
namespace avx2_region {
#include "read/candidate_blocks.h"

typedef signed char Bytes32 __attribute__((vector_size(32)));
struct Avx2 : Lanes<Bytes32> {
  static __m256i raw(Bytes32 v) { return reinterpret_cast<__m256i>(v); }
  static Bytes32 andnot(Bytes32 a, Bytes32 b) {  // as the instructions, for SSE2's reason
    return reinterpret_cast<Bytes32>(_mm256_andnot_si256(raw(b), raw(a)));
  }
  static Bytes32 or_(Bytes32 a, Bytes32 b) {
    return reinterpret_cast<Bytes32>(_mm256_or_si256(raw(a), raw(b)));
  }
  static std::uint64_t bits(Bytes32 v) {
    return static_cast<std::uint32_t>(_mm256_movemask_epi8(raw(v)));
  }
  static std::uint64_t mask(const Bytes32 (&block)[2]) {
    return bits(block[0]) | bits(block[1]) << 32;
  }
  static bool any(Bytes32 v) { return !_mm256_testz_si256(raw(v), raw(v)); }
};
}  // namespace avx2_region
CANDIDATE_TARGET_END

CANDIDATE_TARGET_BEGIN("avx2,avx512f,avx512vl")
namespace avx512_region {
#include "read/candidate_blocks.h"

// The AVX2 vectors, with the quiet blocks told in fewer instructions: AVX-512's logic of
// three inputs, on the same 256-bit vectors, folds the and, and-not and two ors of each 32
// bytes into two. A quiet block is all the loop sees; where it must share the core, or the
// core runs slower, the plain log's scan is bound by these instructions instead of by
// memory (bench/run's plain 1 GB log under taskset -c 0, the other 14 CPUs busy with
// vector loops: 132 against 125 million user cycles a GB).
struct Avx512Vl : avx2_region::Avx2 {
  template <int kTable>  // bit a << 2 | b << 1 | x of kTable: the result for bits a, b, x
  static Vector logic(Vector x, Vector a, Vector b) {
    return reinterpret_cast<Vector>(_mm256_ternarylogic_epi32(raw(a), raw(b), raw(x), kTable));
  }
  static Vector or_and(Vector x, Vector a, Vector b) { return logic<0xEA>(x, a, b); }
  static Vector or_andnot(Vector x, Vector a, Vector b) { return logic<0xBA>(x, a, b); }
};
}  // namespace avx512_region
CANDIDATE_TARGET_END
#endif

// The one fall-back: in a build for a processor without a way's instructions, that way is
// the next slower one (and its have_*() is false).
#if !defined(__SSE2__)
namespace baseline {
using Sse2 = Plain;
}
#endif
#if !defined(__aarch64__)
namespace baseline {
using Neon = Plain;
}
#endif
#if !defined(__x86_64__)
namespace avx2_region {
using Avx2 = baseline::Sse2;
using baseline::filter;
}  // namespace avx2_region
namespace avx512_region {
using Avx512Vl = avx2_region::Avx2;
using baseline::filter;
}  // namespace avx512_region
#endif

}  // namespace

namespace candidate_impl {

RarePair rare_pair(std::string_view text) {
  if (text.size() < 2) return {0, 0};
  // The two least of (frequency, offset), packed so that one comparison orders them and
  // the loop has no branch: a text given as a string_view is made ready on every call,
  // which can be once a line.
  const auto order = [&](std::size_t k) {
    return std::uint64_t{kFrequency[static_cast<unsigned char>(text[k])]} << 32 | k;
  };
  std::uint64_t least = UINT64_MAX, second = UINT64_MAX;
  for (std::size_t k = 0; k < text.size(); ++k) {
    second = std::min(second, std::max(least, order(k)));
    least = std::min(least, order(k));
  }
  std::size_t a = static_cast<std::uint32_t>(least), b = static_cast<std::uint32_t>(second);
  if (std::min(a, b) >= kBlock - 1) {
    // A block tests CRs at the first of the two, which must stand in its first bytes:
    // the rarest there instead of the second.
    std::uint64_t near = UINT64_MAX;
    for (std::size_t k = 0; k < kBlock - 1; ++k) near = std::min(near, order(k));
    b = static_cast<std::uint32_t>(near);
  }
  return {std::min(a, b), std::max(a, b)};
}

const Way plain = baseline::filter<baseline::Plain>;
const Way sse2 = baseline::filter<baseline::Sse2>;
const Way avx2 = avx2_region::filter<avx2_region::Avx2>;
const Way avx512 = avx512_region::filter<avx512_region::Avx512Vl>;
const Way neon = baseline::filter<baseline::Neon>;

bool have_sse2() {
  return !std::is_same_v<baseline::Sse2, baseline::Plain>;
}
bool have_neon() {
  return !std::is_same_v<baseline::Neon, baseline::Plain>;
}
bool have_avx2() {
  return cpu_has_avx2();
}
bool have_avx512() {
  return cpu_has_avx512vl();
}

}  // namespace candidate_impl

CandidateText::CandidateText(std::string_view t) : text(t) {
  const candidate_impl::RarePair pair = candidate_impl::rare_pair(t);
  first = pair.first;
  second = pair.second;
}

std::size_t find_candidate(const char* data, std::size_t from, std::size_t to, std::size_t end,
                           const CandidateText& text) {
  using namespace candidate_impl;
  static const candidate_impl::Way way = have_neon()     ? neon
                                         : have_avx512() ? avx512
                                         : have_avx2()   ? avx2
                                         : have_sse2()   ? sse2
                                                         : plain;
  return way(data, from, to, end, text);
}
