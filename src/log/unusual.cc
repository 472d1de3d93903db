/*
 * Searches a stretch of bytes for the first Ctrl-Z or CR without a line feed after it. The block
 * loops only tell whether 64 bytes hold such a byte and stop at the first block that does;
 * byte_by_byte then finds the place in it, or goes through a tail too short for a block.
 * find_unusual picks the loop by what the processor can do.
 */
#include "log/unusual.h"

#if defined(__x86_64__) || defined(__SSE2__)
#include <immintrin.h>
#endif

namespace {

constexpr unsigned char kCtrlZ = 0x1A;

// Every byte of the log passes through here once, so whole blocks are tested at a
// time; only a block that holds something is looked at byte by byte.
constexpr std::size_t kBlock = 64;

// Reads p[1] whatever p[0] is, so testing the byte at to - 1 touches buf[to].
inline bool unusual(const unsigned char* p) {
  return (p[0] == kCtrlZ) | ((p[0] == '\r') & (p[1] != '\n'));
}

std::size_t byte_by_byte(const unsigned char* p, std::size_t i, std::size_t to) {
  for (; i < to; ++i) {
    if (unusual(p + i)) return i;
  }
  return to;
}

const unsigned char* bytes(const char* buf) {
  return reinterpret_cast<const unsigned char*>(buf);
}

}  // namespace

namespace unusual_impl {

std::size_t plain(const char* buf, std::size_t from, std::size_t to) {
  const unsigned char* p = bytes(buf);
  std::size_t i = from;
  for (; i + kBlock <= to; i += kBlock) {
    unsigned any = 0;
    for (std::size_t j = 0; j < kBlock; ++j) any |= unusual(p + i + j);
    // Leaves i at the start of this block, where the byte search then begins. From 0 to 150,
    // blocks start at 0 and 64, and bytes 128 to 149 are left over.
    if (any) break;
  }
  return byte_by_byte(p, i, to);
}

#if defined(__SSE2__)
std::size_t sse2(const char* buf, std::size_t from, std::size_t to) {
  const unsigned char* p = bytes(buf);
  const __m128i cr = _mm_set1_epi8('\r'), lf = _mm_set1_epi8('\n'),
                ctrl_z = _mm_set1_epi8(static_cast<char>(kCtrlZ));
  std::size_t i = from;
  for (; i + kBlock <= to; i += kBlock) {
    __m128i any = _mm_setzero_si128();
    for (std::size_t j = 0; j < kBlock; j += 16) {
      const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + j));
      // Moved on by one, to see what follows each byte. At j = 48 this load ends at p[i + 64], at
      // most buf[to].
      const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + j + 1));
      // andnot inverts its first operand: a CR here and no line feed next.
      const __m128i lone_cr = _mm_andnot_si128(_mm_cmpeq_epi8(next, lf), _mm_cmpeq_epi8(here, cr));
      any = _mm_or_si128(any, _mm_or_si128(lone_cr, _mm_cmpeq_epi8(here, ctrl_z)));
    }
    if (_mm_movemask_epi8(any) != 0) break;
  }
  return byte_by_byte(p, i, to);
}
#else
std::size_t sse2(const char* buf, std::size_t from, std::size_t to) {
  return plain(buf, from, to);
}
#endif

#if defined(__x86_64__)
// Only this function is compiled for AVX2, so call it only where have_avx2() is true.
__attribute__((target("avx2"))) std::size_t avx2(const char* buf, std::size_t from,
                                                 std::size_t to) {
  const unsigned char* p = bytes(buf);
  const __m256i cr = _mm256_set1_epi8('\r'), lf = _mm256_set1_epi8('\n'),
                ctrl_z = _mm256_set1_epi8(static_cast<char>(kCtrlZ));
  std::size_t i = from;
  for (; i + kBlock <= to; i += kBlock) {
    __m256i any = _mm256_setzero_si256();
    for (std::size_t j = 0; j < kBlock; j += 32) {
      const __m256i here = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + j));
      const __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + j + 1));
      const __m256i lone_cr =
          _mm256_andnot_si256(_mm256_cmpeq_epi8(next, lf), _mm256_cmpeq_epi8(here, cr));
      any = _mm256_or_si256(any, _mm256_or_si256(lone_cr, _mm256_cmpeq_epi8(here, ctrl_z)));
    }
    if (_mm256_movemask_epi8(any) != 0) break;
  }
  return byte_by_byte(p, i, to);
}

bool have_avx2() {
  return __builtin_cpu_supports("avx2");
}
#else
std::size_t avx2(const char* buf, std::size_t from, std::size_t to) {
  return sse2(buf, from, to);
}
bool have_avx2() {
  return false;
}
#endif

}  // namespace unusual_impl

std::size_t find_unusual(const char* buf, std::size_t from, std::size_t to) {
  // The processor is asked once, at the first call; the language makes this initialisation
  // thread-safe.
  static const bool avx2 = unusual_impl::have_avx2();
  return avx2 ? unusual_impl::avx2(buf, from, to) : unusual_impl::sse2(buf, from, to);
}
