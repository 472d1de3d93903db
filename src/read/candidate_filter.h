// The candidate filter: the first place in a stretch of the board's log at which the
// exact line reader must look, found in one vectorised pass.
//
// A line's text is its bytes with every CR dropped, up to the first Ctrl-Z, which ends
// the log. Before the first candidate no line's text can hold the text searched for,
// so the reader may pass over every whole line before it without reading it. A false
// candidate only costs time: the exact reader looks at its line and finds nothing.
#pragma once

#include <cstddef>
#include <string_view>

// The longest text searched for in place; the date key has at most 79 characters.
constexpr std::size_t kMaxSearchText = 128;

// How far from a run of CRs the filter looks for the bytes that dropping the run joins.
constexpr std::size_t kCandidateReach = 256;

// The first offset in [from, to) of |data| at which the exact reader must look, or |to|:
//  - a Ctrl-Z;
//  - an offset where |text| starts and ends at or before |end|;
//  - the last CR of a run of CRs (the byte after it is not a CR, or it is the last byte
//    before |end|) when |text| could be formed across the run once it is dropped: for
//    some split 0 < s < text.size(), the s bytes before the run and the text.size() - s
//    bytes after it, CRs dropped and no LF among them, are text[0, s) and the rest.
//    Only bytes of |data| at most kCandidateReach away from the run's last CR and
//    before |end| are known; a byte before data[0], farther or from |end| on is unknown
//    and taken to match. So a run near the edges of what is known may be a false
//    candidate, and one next to an LF (CR LF, LF CR and CR CR LF line ends) never is.
// Needs from <= to <= end. Reads only data[from - min(from, kCandidateReach), end), and
// asks nothing of what stands there: data[0] may be anywhere in a line.
// The text is not expected to hold a CR, LF or Ctrl-Z; an empty text is found at |from|.
//
// A text converts to a CandidateText, which knows which of its bytes the filter tests;
// a caller that searches for one text many times makes it once.
struct CandidateText {
  CandidateText(std::string_view text = {});  // NOLINT: converts, as a text is one
  std::string_view text;
  std::size_t first, second;  // see candidate_impl::rare_pair
};
std::size_t find_candidate(const char* data, std::size_t from, std::size_t to, std::size_t end,
                           const CandidateText& text);

// The ways of filtering, each giving find_candidate's answer; find_candidate takes the
// fastest the processor has, once. Each is the one rule (candidate_blocks.h) over the
// vectors of one instruction set: it tests, 64 bytes at a time, the text's two rarest
// bytes at their distance, and Ctrl-Z and CRs that end a run beside no LF in the same
// vector as the first of them; only its hits are checked exactly. Exposed for the tests.
// Call a way only when its have_*() is true; in a build for another processor it is a
// slower way. Any thread may call any of them.
namespace candidate_impl {
using Way = std::size_t (*)(const char*, std::size_t, std::size_t, std::size_t,
                            const CandidateText&);
extern const Way plain, sse2, avx2, neon;
extern const Way avx512;  // AVX2's, told the quiet blocks with AVX-512VL's logic of three inputs
bool have_sse2();
bool have_avx2();
bool have_avx512();
bool have_neon();

// The two offsets within |text| whose bytes the ways test, the rarest in log text by a
// fixed table (the first of them within the first 63 bytes); first < second, or both 0
// for a text of one byte.
struct RarePair {
  std::size_t first, second;
};
RarePair rare_pair(std::string_view text);
}  // namespace candidate_impl
