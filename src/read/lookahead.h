// Candidates found ahead of the reader. Where the log is dense with what the scanner
// looks for (the days the bulletin shows: a login or a call's close every few lines),
// the reader asks for the next chunks while it works in this one, and helper threads
// list every candidate (candidate_filter.h) of those chunks for each text the reader
// has been searching for, each with the piece that holds it, taken as the reader would
// take it. The reader then hands over each hit's piece from the list instead of running
// the filter and reading the log again for every few lines.
//
// A list is taken from the same bytes the reader's own filter would see (the chunk mapped
// the same way, with the same margins): the first entry at or after an offset is the
// filter's answer from there. Its storage is fixed: a list that fills up says how far it
// is complete, and the reader searches on itself from there.
//
// Threads. reset, request and next, and the destructor, belong to one thread: the
// reader's. The helpers touch only what lock_ guards (the slots' bookkeeping and stop_)
// and the lists of the slot they took, which the reader does not read until the slot
// says kReady. A slot's state has one writer at a time: the reader while it is kEmpty
// or when it asks (under lock_), the helper that fills the slot's last list after. The
// helper publishes the lists with a release store of kReady and the reader's acquire
// load in next sees them whole. The reader's relaxed loads read what only its own thread
// wrote (request: the slot is kEmpty or was asked by it) or are checked again under
// lock_ (the wait for kAsked).
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <type_traits>

#include "platform/files.h"
#include "read/candidate_filter.h"
#include "read/pieces.h"

class CandidateLookahead {
 public:
  // At most this many texts are listed for a chunk (the scanner has three).
  static constexpr std::size_t kMaxTexts = 3;
  // Chunks listed at once: the reader's and those ahead of it. Listing a text costs a
  // helper about what reading its hits costs the reader, so the helpers work on
  // several chunks at once to stay ahead.
  static constexpr std::size_t kSlots = 4;
  static constexpr std::size_t kHelpers = 4;

  CandidateLookahead() = default;
  ~CandidateLookahead();
  CandidateLookahead(const CandidateLookahead&) = delete;
  CandidateLookahead& operator=(const CandidateLookahead&) = delete;

  // Forgets every list, and starts on |file| of |size| bytes cut into chunks of |chunk|
  // bytes, with at most |helpers| helpers (none: nothing is listed). No helper runs until
  // the first request, and no more run than lists have waited to be taken at once.
  void reset(FileHandle file, std::uint64_t size, std::size_t chunk, std::size_t helpers);

  // Asks for the lists of chunk |index| for |texts| (each at most kMaxSearchText long),
  // unless they are asked for already. Does nothing if the helpers or their lists cannot
  // be made.
  void request(std::uint64_t index, const std::string_view* texts, std::size_t count);

  // A candidate, and the piece that holds it when the list could tell (its line starts
  // in the chunk's mapping): where the piece starts, how many bytes of the log it takes,
  // and its text, up to the chunk's end, as pieces::take gives it.
  struct Hit {
    std::uint64_t at = 0;
    PieceStart piece_start = std::nullopt;
    std::uint64_t used = 0;
    const char* chars = nullptr;
    std::size_t n = 0;
    pieces::End end = pieces::End::kOpen;
  };

  // The first candidate of |text| at or after |from| in chunk |index| (hit.at the chunk's
  // end when there is none), waiting for the helpers if they are still at work; false
  // when the lists cannot tell (not asked for, no list for |text|, a list full before
  // |from|, or the chunk could not be read). What |hit| points to stays until the next
  // request.
  bool next(std::uint64_t index, std::string_view text, std::uint64_t from, Hit& hit);

 private:
  // Entries and characters kept per list: a chunk of 4 MiB in a dense stretch holds
  // some 10,000 hits of each text, in pieces of some forty characters.
  static constexpr std::size_t kMaxEntries = 16384;
  static constexpr std::size_t kMaxChars = 768 << 10;
  // Plain data, so that the lists, made for overwrite, are not touched before a helper
  // fills them: an entry stores "not known" as kUnknownStart, and next gives it out as
  // a PieceStart.
  struct Entry {
    std::uint32_t at;           // the candidate, from the chunk's start
    std::uint32_t piece_start;  // from the mapping's start, or kUnknownStart
    std::uint32_t used;         // the bytes its piece takes
    std::uint32_t chars;        // where its characters stand in the list's
    std::uint8_t n;
    pieces::End end;
  };
  static constexpr std::uint32_t kUnknownStart = ~std::uint32_t{0};
  static_assert(std::is_trivially_default_constructible_v<Entry>);
  struct List {
    char text[kMaxSearchText];
    std::size_t length = 0;
    Entry entries[kMaxEntries];  // in order
    std::size_t count = 0;
    char chars[kMaxChars];
    std::uint64_t base = 0;         // where the chunk's mapping starts in the log
    std::uint64_t complete_to = 0;  // every candidate before this is listed
    std::size_t cursor = 0;         // where the last lookup stopped
  };
  enum class State : unsigned char { kEmpty, kAsked, kReady, kFailed };
  struct Slot {
    std::uint64_t index = 0;
    std::atomic<State> state{State::kEmpty};
    std::size_t texts = 0;
    std::size_t next_text = 0;   // the next list a helper takes
    std::size_t unfinished = 0;  // lists taken or to be taken, not yet filled
    bool failed = false;
    List lists[kMaxTexts];
  };

  // Lists the candidates of one text in a mapped chunk, and takes their pieces.
  struct Listing;

  // Makes the slots and starts the first helper on the first request; false when they
  // cannot be made.
  bool start();
  // Starts helpers until |wanted| (at most wanted_helpers_) run; false when none runs.
  bool add_helpers(std::size_t wanted);
  // Ends the helpers and waits for them: on a failed start and in the destructor.
  void stop();
  // A helper's loop.
  void work();
  // The slot with the lowest index that has a list no helper has taken, or null; with
  // |lock_| held.
  Slot* first_pending();
  // Fills one list; false when the chunk cannot be read.
  bool fill(const Slot& slot, List& list);
  // Drops the lists of |slot| that no helper has taken, and waits until none works on
  // it; with |lock_| held.
  void drop(std::unique_lock<std::mutex>& hold, Slot& slot);

  FileHandle file_ = kNoFile;
  std::uint64_t size_ = 0;
  std::size_t chunk_ = 0;
  std::unique_ptr<std::array<Slot, kSlots>> slots_;  // made with the helpers
  std::mutex lock_;
  std::condition_variable changed_;
  bool stop_ = false;
  bool failed_to_start_ = false;
  std::size_t wanted_helpers_ = 0;
  std::size_t started_helpers_ = 0;  // helpers_[0, started_helpers_) run
  std::thread helpers_[kHelpers];
  // The slot last seen ready, so that most lookups need no synchronisation.
  const Slot* known_ready_ = nullptr;
};
