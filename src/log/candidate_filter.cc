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

// What a block's tests found. The vector loaded for the text's first rare byte, at
// |first| in it, is also the one in which CRs and Ctrl-Z are looked for, with the one
// after it for what follows a CR: so |text| bit b is for the text starting at q + b, but
// |crz| bit b for the byte at q + first + b.
struct BlockBits {
  std::uint64_t text = 0, crz = 0;
};

// What every way does around its blocks: offset 0 and the tail byte by byte, the
// blocks between with |block_bits|. Inlined into each way, so that a way's vector code
// is built for its own processor.
template <typename BlockTests>
[[gnu::always_inline]] inline std::size_t scan(const char* data, std::size_t from, std::size_t to,
                                               std::size_t end, Search& search,
                                               const BlockTests& block_bits) {
  const unsigned char* p = bytes(data);
  if (from == 0 && to > 0 && candidate_at(p, 0, end, search)) return 0;
  std::size_t i = blocks_begin(from);
  if (i > to) return to;
  const std::size_t stop = blocks_end(i, to, end, search.text.size());
  if (i >= stop) return byte_by_byte(p, i, to, end, search);
  // The CRs and Ctrl-Zs that a block finds past its own 64 bytes are carried to the
  // next one; before the first block, those in the bytes it does not test.
  const std::size_t shift = search.first;  // below kBlock
  std::uint64_t carry = 0;
  for (std::size_t c = 0; c < shift; ++c) {
    carry |= static_cast<std::uint64_t>((p[i + c] == '\r') | (p[i + c] == kCtrlZ)) << c;
  }
  for (; i < stop; i += kBlock) {
    // Nearly every block has no hit: those are passed over with the cheapest test. Once
    // one has been, the next may start anywhere up to its end: where the vector of the
    // first rare byte is aligned, so that fewer loads cross a cache line.
    if (carry == 0 && block_bits.quiet(p + i)) {
      i += kBlock - (reinterpret_cast<std::uintptr_t>(p + i + shift) & (kBlock - 1));
      while (i + kBlock < stop && block_bits.quiet(p + i) && block_bits.quiet(p + i + kBlock))
        i += 2 * kBlock;
      while (i < stop && block_bits.quiet(p + i)) i += kBlock;
      if (i >= stop) break;
    }
    const BlockBits bits = block_bits(p + i);
    const std::uint64_t crz = shift == 0 ? bits.crz : bits.crz << shift | carry;
    carry = shift == 0 ? 0 : bits.crz >> (kBlock - shift);
    std::size_t at;
    if ((bits.text | crz) != 0 && first_in_block(p, i, bits.text | crz, end, search, at)) return at;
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

namespace {
struct PlainTests {
  const Search& search;

  BlockBits operator()(const unsigned char* q) const {
    BlockBits bits;
    const std::size_t first = search.first, second = search.second;
    for (std::size_t b = 0; b < kBlock; ++b, ++q) {
      const bool text_here = (q[first] == search.first_byte) & (q[second] == search.second_byte);
      const unsigned char c = q[first];
      const bool crz = (c == kCtrlZ) | ((c == '\r') & (q[first - 1] != '\n') &
                                        (q[first + 1] != '\n') & (q[first + 1] != '\r'));
      bits.text |= static_cast<std::uint64_t>(text_here) << b;
      bits.crz |= static_cast<std::uint64_t>(crz) << b;
    }
    return bits;
  }
  bool quiet(const unsigned char* q) const {
    const BlockBits bits = (*this)(q);
    return (bits.text | bits.crz) == 0;
  }
};
}  // namespace

std::size_t plain(const char* data, std::size_t from, std::size_t to, std::size_t end,
                  const CandidateText& text) {
  if (text.text.empty()) return from;
  Search search(text);
  return scan(data, from, to, end, search, PlainTests{search});
}

// Each vector way tests every byte of a block in two steps, on three loads: the bytes at
// each rare byte's offset from each place, and those one after the first. For every
// block, as cheaply as it can: the text's two rare bytes, a Ctrl-Z, or a CR not followed
// by LF. Only in a block with a hit: the CRs with an LF before them or a CR after them
// (LF CR and CR CR LF line ends; the exact check looks at a run from its last CR) are
// dropped, so that such logs never reach the exact check. A text of one byte is left to
// the plain way.

#if defined(__SSE2__)
bool have_sse2() {
  return true;
}

namespace {
struct Sse2Tests {
  __m128i cr, lf, ctrl_z, first, second;
  std::size_t first_at, second_at;

  static __m128i load(const unsigned char* q) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
  }
  static std::uint64_t bits(__m128i v) { return static_cast<unsigned>(_mm_movemask_epi8(v)); }
  // Sixteen places from q: the text's bytes, and the CRs and Ctrl-Zs at q + first_at.
  void coarse(const unsigned char* q, __m128i& text, __m128i& cr_here, __m128i& crz,
              __m128i& next) const {
    const __m128i here = load(q + first_at);
    next = load(q + first_at + 1);
    text = _mm_and_si128(_mm_cmpeq_epi8(here, first), _mm_cmpeq_epi8(load(q + second_at), second));
    cr_here = _mm_cmpeq_epi8(here, cr);
    crz = _mm_or_si128(_mm_andnot_si128(_mm_cmpeq_epi8(next, lf), cr_here),
                       _mm_cmpeq_epi8(here, ctrl_z));
  }
  std::uint64_t fine(const unsigned char* q, __m128i cr_here, __m128i crz, __m128i next) const {
    const __m128i beside =
        _mm_or_si128(_mm_cmpeq_epi8(load(q + first_at - 1), lf), _mm_cmpeq_epi8(next, cr));
    return bits(_mm_andnot_si128(_mm_and_si128(cr_here, beside), crz));
  }
  bool quiet(const unsigned char* q) const {
    __m128i t[4], c[4], z[4], n[4];
    for (int k = 0; k < 4; ++k) coarse(q + 16 * k, t[k], c[k], z[k], n[k]);
    const __m128i any =
        _mm_or_si128(_mm_or_si128(_mm_or_si128(t[0], t[1]), _mm_or_si128(t[2], t[3])),
                     _mm_or_si128(_mm_or_si128(z[0], z[1]), _mm_or_si128(z[2], z[3])));
    return _mm_movemask_epi8(any) == 0;
  }
  BlockBits operator()(const unsigned char* q) const {
    __m128i t[4], c[4], z[4], n[4];
    for (int k = 0; k < 4; ++k) coarse(q + 16 * k, t[k], c[k], z[k], n[k]);
    BlockBits b;
    for (int k = 0; k < 4; ++k) {
      b.text |= bits(t[k]) << (16 * k);
      b.crz |= fine(q + 16 * k, c[k], z[k], n[k]) << (16 * k);
    }
    return b;
  }
};
}  // namespace

std::size_t sse2(const char* data, std::size_t from, std::size_t to, std::size_t end,
                 const CandidateText& text) {
  if (text.text.size() < 2) return plain(data, from, to, end, text);
  Search search(text);
  const Sse2Tests tests{_mm_set1_epi8('\r'),
                        _mm_set1_epi8('\n'),
                        _mm_set1_epi8(static_cast<char>(kCtrlZ)),
                        _mm_set1_epi8(static_cast<char>(search.first_byte)),
                        _mm_set1_epi8(static_cast<char>(search.second_byte)),
                        search.first,
                        search.second};
  return scan(data, from, to, end, search, tests);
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
struct Avx2Tests {
  __m256i cr, lf, ctrl_z, first, second;
  std::size_t first_at, second_at;

  __attribute__((target("avx2"))) static __m256i load(const unsigned char* q) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q));
  }
  __attribute__((target("avx2"))) static std::uint64_t bits(__m256i v) {
    return static_cast<std::uint32_t>(_mm256_movemask_epi8(v));
  }
  __attribute__((target("avx2"))) void coarse(const unsigned char* q, __m256i& text,
                                              __m256i& cr_here, __m256i& crz, __m256i& next) const {
    const __m256i here = load(q + first_at);
    next = load(q + first_at + 1);
    text = _mm256_and_si256(_mm256_cmpeq_epi8(here, first),
                            _mm256_cmpeq_epi8(load(q + second_at), second));
    cr_here = _mm256_cmpeq_epi8(here, cr);
    crz = _mm256_or_si256(_mm256_andnot_si256(_mm256_cmpeq_epi8(next, lf), cr_here),
                          _mm256_cmpeq_epi8(here, ctrl_z));
  }
  __attribute__((target("avx2"))) std::uint64_t fine(const unsigned char* q, __m256i cr_here,
                                                     __m256i crz, __m256i next) const {
    const __m256i beside =
        _mm256_or_si256(_mm256_cmpeq_epi8(load(q + first_at - 1), lf), _mm256_cmpeq_epi8(next, cr));
    return bits(_mm256_andnot_si256(_mm256_and_si256(cr_here, beside), crz));
  }
  // The coarse tests of a block, and no more: no hit in them is none in the block.
  __attribute__((target("avx2"))) bool quiet(const unsigned char* q) const {
    __m256i t0, c0, z0, n0, t1, c1, z1, n1;
    coarse(q, t0, c0, z0, n0);
    coarse(q + 32, t1, c1, z1, n1);
    const __m256i any = _mm256_or_si256(_mm256_or_si256(t0, t1), _mm256_or_si256(z0, z1));
    return _mm256_testz_si256(any, any);
  }
  // Out of line, so that the loop over quiet blocks keeps nothing for it.
  [[gnu::noinline]] __attribute__((target("avx2"))) BlockBits operator()(
      const unsigned char* q) const {
    __m256i t0, c0, z0, n0, t1, c1, z1, n1;
    coarse(q, t0, c0, z0, n0);
    coarse(q + 32, t1, c1, z1, n1);
    return {bits(t0) | bits(t1) << 32, fine(q, c0, z0, n0) | fine(q + 32, c1, z1, n1) << 32};
  }
};

__attribute__((target("avx2"))) Avx2Tests avx2_tests(const Search& search) {
  return {_mm256_set1_epi8('\r'),
          _mm256_set1_epi8('\n'),
          _mm256_set1_epi8(static_cast<char>(kCtrlZ)),
          _mm256_set1_epi8(static_cast<char>(search.first_byte)),
          _mm256_set1_epi8(static_cast<char>(search.second_byte)),
          search.first,
          search.second};
}
}  // namespace

__attribute__((target("avx2"))) std::size_t avx2(const char* data, std::size_t from, std::size_t to,
                                                 std::size_t end, const CandidateText& text) {
  if (text.text.size() < 2) return plain(data, from, to, end, text);
  Search search(text);
  return scan(data, from, to, end, search, avx2_tests(search));
}

bool have_avx512() {
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl");
}

namespace {
// The AVX2 tests, with the quiet blocks told in fewer instructions: AVX-512's logic of
// three inputs, on the same 256-bit vectors, folds the and, and-not and two ors of each
// 32 bytes into two. A quiet block is all the loop sees; where it must share the core,
// or the core runs slower, the plain log's scan is bound by these instructions instead
// of by memory (on one CPU with the other 14 busy, 132 against 125 million cycles a GB).
struct TernaryTests : Avx2Tests {
  __attribute__((target("avx2,avx512f,avx512vl"))) __m256i any(const unsigned char* q) const {
    const __m256i here = load(q + first_at);
    const __m256i first_here = _mm256_cmpeq_epi8(here, first);
    const __m256i second_here = _mm256_cmpeq_epi8(load(q + second_at), second);
    const __m256i cr_here = _mm256_cmpeq_epi8(here, cr);
    const __m256i lf_next = _mm256_cmpeq_epi8(load(q + first_at + 1), lf);
    const __m256i ctrl_z_here = _mm256_cmpeq_epi8(here, ctrl_z);
    // (cr_here & ~lf_next) | ctrl_z_here, then (first_here & second_here) | that.
    const __m256i crz = _mm256_ternarylogic_epi32(cr_here, lf_next, ctrl_z_here, 0xBA);
    return _mm256_ternarylogic_epi32(first_here, second_here, crz, 0xEA);
  }
  __attribute__((target("avx2,avx512f,avx512vl"))) bool quiet(const unsigned char* q) const {
    const __m256i hits = _mm256_or_si256(any(q), any(q + 32));
    return _mm256_testz_si256(hits, hits);
  }
};
}  // namespace

__attribute__((target("avx2,avx512f,avx512vl"))) std::size_t avx512(const char* data,
                                                                    std::size_t from,
                                                                    std::size_t to, std::size_t end,
                                                                    const CandidateText& text) {
  if (text.text.size() < 2) return plain(data, from, to, end, text);
  Search search(text);
  return scan(data, from, to, end, search, TernaryTests{avx2_tests(search)});
}
#else
bool have_avx2() {
  return false;
}
std::size_t avx2(const char* data, std::size_t from, std::size_t to, std::size_t end,
                 const CandidateText& text) {
  return sse2(data, from, to, end, text);
}
bool have_avx512() {
  return false;
}
std::size_t avx512(const char* data, std::size_t from, std::size_t to, std::size_t end,
                   const CandidateText& text) {
  return avx2(data, from, to, end, text);
}
#endif

#if defined(__aarch64__)
bool have_neon() {
  return true;
}

namespace {
struct NeonTests {
  uint8x16_t cr, lf, ctrl_z, first, second, bit_of;
  std::size_t first_at, second_at;

  // NEON has no movemask: each byte keeps its own bit of |bit_of| (1 to 128 in each
  // half), and pairwise additions fold 64 bytes into 8, bit b for byte b.
  std::uint64_t bits(uint8x16_t v0, uint8x16_t v1, uint8x16_t v2, uint8x16_t v3) const {
    const uint8x16_t s01 = vpaddq_u8(vandq_u8(v0, bit_of), vandq_u8(v1, bit_of));
    const uint8x16_t s23 = vpaddq_u8(vandq_u8(v2, bit_of), vandq_u8(v3, bit_of));
    const uint8x16_t s = vpaddq_u8(s01, s23);
    return vgetq_lane_u64(vreinterpretq_u64_u8(vpaddq_u8(s, s)), 0);
  }
  void coarse(const unsigned char* q, uint8x16_t& text, uint8x16_t& cr_here, uint8x16_t& crz,
              uint8x16_t& next) const {
    const uint8x16_t here = vld1q_u8(q + first_at);
    next = vld1q_u8(q + first_at + 1);
    text = vandq_u8(vceqq_u8(here, first), vceqq_u8(vld1q_u8(q + second_at), second));
    cr_here = vceqq_u8(here, cr);
    crz = vorrq_u8(vbicq_u8(cr_here, vceqq_u8(next, lf)), vceqq_u8(here, ctrl_z));
  }
  uint8x16_t fine(const unsigned char* q, uint8x16_t cr_here, uint8x16_t crz,
                  uint8x16_t next) const {
    const uint8x16_t beside =
        vorrq_u8(vceqq_u8(vld1q_u8(q + first_at - 1), lf), vceqq_u8(next, cr));
    return vbicq_u8(crz, vandq_u8(cr_here, beside));
  }
  bool quiet(const unsigned char* q) const {
    uint8x16_t t[4], c[4], z[4], n[4];
    for (int k = 0; k < 4; ++k) coarse(q + 16 * k, t[k], c[k], z[k], n[k]);
    // One horizontal maximum for all eight vectors.
    const uint8x16_t any = vorrq_u8(vorrq_u8(vorrq_u8(t[0], t[1]), vorrq_u8(t[2], t[3])),
                                    vorrq_u8(vorrq_u8(z[0], z[1]), vorrq_u8(z[2], z[3])));
    return vmaxvq_u8(any) == 0;
  }
  BlockBits operator()(const unsigned char* q) const {
    uint8x16_t t[4], c[4], z[4], n[4];
    for (int k = 0; k < 4; ++k) coarse(q + 16 * k, t[k], c[k], z[k], n[k]);
    return {bits(t[0], t[1], t[2], t[3]),
            bits(fine(q, c[0], z[0], n[0]), fine(q + 16, c[1], z[1], n[1]),
                 fine(q + 32, c[2], z[2], n[2]), fine(q + 48, c[3], z[3], n[3]))};
  }
};
}  // namespace

std::size_t neon(const char* data, std::size_t from, std::size_t to, std::size_t end,
                 const CandidateText& text) {
  if (text.text.size() < 2) return plain(data, from, to, end, text);
  Search search(text);
  static const uint8_t kBits[16] = {1, 2, 4, 8, 16, 32, 64, 128, 1, 2, 4, 8, 16, 32, 64, 128};
  const NeonTests tests{vdupq_n_u8('\r'),
                        vdupq_n_u8('\n'),
                        vdupq_n_u8(kCtrlZ),
                        vdupq_n_u8(search.first_byte),
                        vdupq_n_u8(search.second_byte),
                        vld1q_u8(kBits),
                        search.first,
                        search.second};
  return scan(data, from, to, end, search, tests);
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
  static const Way way = have_neon()     ? neon
                         : have_avx512() ? avx512
                         : have_avx2()   ? avx2
                         : have_sse2()   ? sse2
                                         : plain;
  return way(data, from, to, end, text);
}
