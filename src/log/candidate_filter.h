// The candidate filter: the first place in a stretch of the board's log at which the
// exact line reader must look, found in one vectorised pass.
//
// Up to the first place where a line could hold the text (its raw bytes do) or where
// something unusual stands (a Ctrl-Z, which ends the log, or a CR not followed by LF,
// which joins the text around it once dropped), a line's text is its bytes less the CR
// of its CR LF. No whole line before that place holds the text, so the reader may pass
// over them all without reading them one at a time.
#pragma once

#include <cstddef>
#include <string_view>

// The first offset in [from, to) of |data| at which the exact reader must look: where
// |text| starts and ends before |end|, a Ctrl-Z stands, or a CR stands that is not
// followed by LF before |end|; |to| when there is none. Reads only [from, end), with
// from <= to <= end. A vectorised filter tests the first and last byte of |text| and the
// unusual bytes in one pass; only its candidates are compared in full.
std::size_t find_candidate(const char* data, std::size_t from, std::size_t to, std::size_t end,
                           std::string_view text);

// The ways of filtering, each giving find_candidate's answer; find_candidate takes the
// fastest the processor has. Exposed for the tests.
namespace candidate_impl {
using Way = std::size_t (*)(const char*, std::size_t, std::size_t, std::size_t, std::string_view);
std::size_t plain(const char*, std::size_t, std::size_t, std::size_t, std::string_view);
std::size_t sse2(const char*, std::size_t, std::size_t, std::size_t, std::string_view);
std::size_t avx2(const char*, std::size_t, std::size_t, std::size_t, std::string_view);
bool have_sse2();
bool have_avx2();
}  // namespace candidate_impl
