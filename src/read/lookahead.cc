#include "read/lookahead.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <system_error>

#include "platform/mapped_file.h"
#include "read/candidate_filter.h"
#include "read/mapped_chunk.h"

CandidateLookahead::~CandidateLookahead() {
  stop();
}

void CandidateLookahead::stop() {
  {
    const std::lock_guard<std::mutex> hold(lock_);
    stop_ = true;
  }
  changed_.notify_all();
  for (std::thread& helper : helpers_) {
    if (helper.joinable()) helper.join();
  }
}

bool CandidateLookahead::start() {
  try {
    slots_ = std::make_unique_for_overwrite<std::array<Slot, kSlots>>();
    if (add_helpers(1)) return true;
  } catch (const std::bad_alloc&) {
  }
  // The reader searches for itself, a little slower.
  stop();
  slots_.reset();
  return false;
}

bool CandidateLookahead::add_helpers(std::size_t wanted) {
  wanted = std::min(wanted, wanted_helpers_);
  try {
    for (; started_helpers_ < wanted; ++started_helpers_) {
      helpers_[started_helpers_] = std::thread([this] { work(); });
    }
  } catch (const std::bad_alloc&) {
    // Fewer helpers only list more slowly.
  } catch (const std::system_error&) {
  }
  return started_helpers_ > 0;
}

void CandidateLookahead::drop(std::unique_lock<std::mutex>& hold, Slot& slot) {
  slot.unfinished -= slot.texts - slot.next_text;
  slot.next_text = slot.texts;
  changed_.wait(hold, [&] { return slot.unfinished == 0; });
}

void CandidateLookahead::reset(FileHandle file, std::uint64_t size, std::size_t chunk,
                               std::size_t helpers) {
  std::unique_lock<std::mutex> hold(lock_);
  if (slots_) {
    for (Slot& slot : *slots_) {
      drop(hold, slot);
      // Relaxed: no helper works on the slot now, and they see it again only under lock_.
      slot.state.store(State::kEmpty, std::memory_order_relaxed);
    }
  }
  known_ready_ = nullptr;
  file_ = file;
  size_ = size;
  chunk_ = chunk;
  // Once started, the helpers stay for the reader's life.
  if (!slots_) wanted_helpers_ = std::min(helpers, kHelpers);
}

void CandidateLookahead::request(std::uint64_t index, const std::string_view* texts,
                                 std::size_t count) {
  if (failed_to_start_ || count == 0 || wanted_helpers_ == 0) return;
  if (!slots_ && !start()) {
    failed_to_start_ = true;
    return;
  }
  Slot& slot = (*slots_)[index % kSlots];
  // Relaxed: only this thread makes a slot leave kEmpty, and any other state means the
  // slot was asked for by this thread, whatever a helper has stored since.
  if (slot.index == index && slot.state.load(std::memory_order_relaxed) != State::kEmpty) return;
  std::unique_lock<std::mutex> hold(lock_);
  // The chunk the slot held is behind the reader.
  drop(hold, slot);
  if (known_ready_ == &slot) known_ready_ = nullptr;
  slot.index = index;
  slot.texts = std::min(count, kMaxTexts);
  slot.next_text = 0;
  slot.unfinished = slot.texts;
  slot.failed = false;
  for (std::size_t t = 0; t < slot.texts; ++t) {
    List& list = slot.lists[t];
    list.length = std::min(texts[t].size(), kMaxSearchText);
    std::memcpy(list.text, texts[t].data(), list.length);
    list.count = 0;
    list.cursor = 0;
    list.complete_to = 0;
  }
  // Relaxed: under lock_, which the helpers take before they look at the slot.
  slot.state.store(State::kAsked, std::memory_order_relaxed);
  // A helper for each list not taken yet, up to wanted_helpers_: a chunk or two ahead
  // with a text or two needs no more.
  std::size_t untaken = 0;
  for (const Slot& s : *slots_) untaken += s.texts - s.next_text;
  hold.unlock();
  changed_.notify_all();
  add_helpers(untaken);
}

CandidateLookahead::Slot* CandidateLookahead::first_pending() {
  Slot* first = nullptr;
  for (Slot& slot : *slots_) {
    if (slot.next_text < slot.texts && (first == nullptr || slot.index < first->index)) {
      first = &slot;
    }
  }
  return first;
}

void CandidateLookahead::work() {
  std::unique_lock<std::mutex> hold(lock_);
  for (;;) {
    Slot* pending = nullptr;
    changed_.wait(hold, [&] { return stop_ || (pending = first_pending()) != nullptr; });
    if (stop_) return;
    Slot& slot = *pending;
    List& list = slot.lists[slot.next_text++];
    hold.unlock();
    const bool read = fill(slot, list);
    hold.lock();
    slot.failed |= !read;
    if (--slot.unfinished == 0) {
      // Release: the lists this and the other helpers filled (each published to this
      // one by lock_) are seen whole by the reader's acquire load in next.
      slot.state.store(slot.failed || slot.next_text < slot.texts ? State::kFailed : State::kReady,
                       std::memory_order_release);
      changed_.notify_all();
    }
  }
}

// What a helper fills one list with: the chunk, the text, and the list's storage, filled
// as far as it holds. Plain code on the mapped bytes: run guarded.
struct CandidateLookahead::Listing {
  const MappedChunk* chunk;
  CandidateText text;
  Entry* entries;
  char* chars;
  std::size_t count = 0;
  std::uint64_t complete_to = 0;

  void operator()();
};

void CandidateLookahead::Listing::operator()() {
  const MappedChunk& m = *chunk;
  const std::size_t to = static_cast<std::size_t>(m.to - m.base);
  std::size_t from = static_cast<std::size_t>(m.from - m.base);
  std::size_t used_chars = 0;
  // The helper knows no piece start but the log's first byte: the mapping starts
  // wherever its page does, maybe in the middle of a line. A piece is known only when
  // its line's start is seen, after a line feed within the mapping or at the log's
  // start; otherwise the reader finds it. One finder for all the chunk's hits, so that
  // a long stretch without a line feed is looked through once, not once a hit.
  pieces::StartFinder finder(m.range.data, m.base, 0);
  for (;; ++count) {
    const std::size_t hit = find_candidate(m.range.data, from, to, m.range.size, text);
    if (hit >= to) {
      complete_to = m.to;
      return;
    }
    if (count == kMaxEntries || used_chars + kLineMax > kMaxChars) {
      complete_to = m.base + hit;  // the first candidate not listed
      return;
    }
    Entry& e = entries[count];
    e = Entry{.at = static_cast<std::uint32_t>(m.base + hit - m.from),
              .piece_start = kUnknownStart,
              .used = 0,
              .chars = static_cast<std::uint32_t>(used_chars),
              .n = 0,
              .end = pieces::End::kOpen};
    from = hit + 1;
    const PieceStart piece = finder.holding(m.base + hit);
    if (!piece) continue;
    std::size_t n = 0;
    e.used = static_cast<std::uint32_t>(pieces::take(
        m.at(*piece), static_cast<std::size_t>(m.to - *piece), chars + used_chars, n, e.end));
    e.piece_start = static_cast<std::uint32_t>(*piece - m.base);
    e.n = static_cast<std::uint8_t>(n);
    used_chars += n;
  }
}

bool CandidateLookahead::fill(const Slot& slot, List& list) {
  MappedChunk chunk;
  if (!map_chunk(file_, size_, chunk_, slot.index, false, chunk)) return false;
  advise_range(chunk.range, 0, chunk.range.size, RangeAdvice::kSequential);
  list.base = chunk.base;
  Listing listing{.chunk = &chunk,
                  .text = std::string_view(list.text, list.length),
                  .entries = list.entries,
                  .chars = list.chars};
  const bool read = run_guarded(listing);
  list.count = listing.count;
  list.complete_to = listing.complete_to;
  unmap_chunk(chunk);
  return read;
}

bool CandidateLookahead::next(std::uint64_t index, std::string_view text, std::uint64_t from,
                              Hit& hit) {
  if (!slots_) return false;
  Slot& slot = (*slots_)[index % kSlots];
  if (known_ready_ != &slot) {
    if (slot.index != index) return false;
    State state = slot.state.load(std::memory_order_acquire);
    if (state == State::kEmpty) return false;
    if (state == State::kAsked) {
      // The helpers store the last state under lock_ and notify: checked again there.
      std::unique_lock<std::mutex> hold(lock_);
      changed_.wait(hold, [&] { return slot.state.load() != State::kAsked; });
      state = slot.state.load(std::memory_order_acquire);
    }
    if (state != State::kReady) return false;
    known_ready_ = &slot;
  }
  if (slot.index != index) return false;
  for (std::size_t t = 0; t < slot.texts; ++t) {
    List& list = slot.lists[t];
    if (std::string_view(list.text, list.length) != text) continue;
    const std::uint64_t chunk_from = index * chunk_;
    const std::uint64_t chunk_to = std::min<std::uint64_t>(chunk_from + chunk_, size_);
    const std::uint64_t offset = from - chunk_from;
    // Lookups go forwards; a step back starts the walk again.
    if (list.cursor > 0 && list.entries[list.cursor - 1].at >= offset) list.cursor = 0;
    while (list.cursor < list.count && list.entries[list.cursor].at < offset) ++list.cursor;
    if (list.cursor < list.count) {
      const Entry& e = list.entries[list.cursor];
      hit =
          Hit{.at = chunk_from + e.at,
              .piece_start = e.piece_start == kUnknownStart ? std::nullopt
                                                            : PieceStart(list.base + e.piece_start),
              .used = e.used,
              .chars = list.chars + e.chars,
              .n = e.n,
              .end = e.end};
      return true;
    }
    if (list.complete_to < chunk_to || from > chunk_to) return false;
    hit = Hit{.at = chunk_to};
    return true;
  }
  return false;
}
