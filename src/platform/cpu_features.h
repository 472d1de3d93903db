// Which vector instructions the CPU and the system let this process use (x86-64 only;
// false elsewhere). Any thread may ask.
//
// With the GNU C library the answer is the one the C library worked out when it loaded:
// __builtin_cpu_supports would link in GCC's own detection, which asks the CPU again at
// every start (CPUID, one leaf after another), and under a hypervisor each of those traps,
// which made it one of the larger costs of a run on a small log.
#pragma once

#if defined(__x86_64__) && defined(__GLIBC__)
// The header is C: its _Bool is an extension of g++'s that clang++ lacks.
#if defined(__clang__)
#define _Bool bool
#include <sys/platform/x86.h>
#undef _Bool
#else
#include <sys/platform/x86.h>
#endif
#endif

#if defined(__x86_64__) && defined(__GLIBC__)
inline bool cpu_has_avx2() {
  return CPU_FEATURE_ACTIVE(AVX2);
}
inline bool cpu_has_avx512vl() {
  return CPU_FEATURE_ACTIVE(AVX512F) && CPU_FEATURE_ACTIVE(AVX512VL);
}
#elif defined(__x86_64__)
inline bool cpu_has_avx2() {
  return __builtin_cpu_supports("avx2") != 0;
}
inline bool cpu_has_avx512vl() {
  return __builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx512vl") != 0;
}
#else
inline bool cpu_has_avx2() {
  return false;
}
inline bool cpu_has_avx512vl() {
  return false;
}
#endif
