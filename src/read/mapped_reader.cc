#include "read/mapped_reader.h"

#include <algorithm>
#include <cstring>

#include "platform/mapped_file.h"

MappedReader::MappedReader(FileHandle log, const FileSearchSettings& settings)
    : log_(log), settings_(settings) {
  settings_.chunk = chunk_size(settings);
}

MappedReader::~MappedReader() {
  unmap_chunk(chunk_);
}

void MappedReader::rewind() {
  unmap_chunk(chunk_);
  fallback_.reset();
  pass_ = Pass{};
  FileInfo info;
  int error = 0;
  if (!file_info(log_, info, error)) {
    fall_back(0, true);  // read as a pipe would be
    return;
  }
  pass_.size = info.size;
  // The helpers share the CPUs the workers may use with the reader; on one CPU they
  // would only take the reader's time.
  lookahead_.reset(log_, pass_.size, settings_.chunk, search_workers(settings_) - 1);
}

int MappedReader::error() const {
  if (fallback_ && fallback_->error() != 0) return fallback_->error();
  return pass_.error;
}

bool MappedReader::map_at(std::uint64_t offset) {
  if (chunk_.range.data != nullptr && offset >= chunk_.from && offset < chunk_.to) return true;
  unmap_chunk(chunk_);
  const std::size_t chunk = settings_.chunk;
  if (!map_chunk(log_, pass_.size, chunk, offset / chunk, false, chunk_)) return false;
  advise_range(chunk_.range, 0, chunk_.range.size, RangeAdvice::kSequential);
  return true;
}

void MappedReader::fall_back(std::uint64_t offset, bool line_start) {
  unmap_chunk(chunk_);
  fallback_.emplace(log_);
  fallback_->resume_at(offset, line_start);
}

std::size_t MappedReader::read_mapped() {
  // A piece may have been begun by the search that found it. Its fields are read one by
  // one, as they were written: a copy of the whole would wait on those stores.
  std::uint64_t start = pass_.at;
  bool line_start = pass_.at_line_start;
  std::size_t n = 0;
  pieces::End end = pieces::End::kOpen;
  if (pass_.begun) {
    start = pass_.begun->start;
    line_start = pass_.begun->line_start;
    n = pass_.begun->chars;
    end = pass_.begun->end;
    pass_.begun.reset();
  }
  while (end == pieces::End::kOpen) {
    if (pass_.at >= pass_.size) {
      pass_.end = true;
      return n;
    }
    std::size_t used = 0;
    const bool read =
        map_at(pass_.at) && run_guarded([&] {
          used = pieces::take(chunk_.at(pass_.at), static_cast<std::size_t>(chunk_.to - pass_.at),
                              line_, n, end);
        });
    if (!read) {
      // The log cannot be mapped there, or has shrunk under the mapping: what it holds
      // now is read as a pipe would be, from this piece's start.
      fall_back(start, line_start);
      return 0;
    }
    pass_.at += used;
  }
  if (end == pieces::End::kCtrlZ) {
    pass_.end = true;
    return n;
  }
  pass_.at_line_start = line_[n - 1] == '\n';
  return n;
}

bool MappedReader::read_line(char (&line)[kLineBufferSize]) {
  if (at_end()) return false;
  bool got = false;
  if (!fallback_) {
    const std::size_t n = read_mapped();
    if (n > 0) {
      line_[n] = '\0';
      std::memcpy(line, line_, n + 1);
      got = true;
    }
  }
  if (!got && fallback_) got = fallback_->read_line(line);
  if (!got) return deliver_passed(line);
  pass_.delivered = true;
  pass_.passed.reset();
  return true;
}

void MappedReader::skip_lines_without(const char* text, std::size_t length) {
  if (fallback_) {
    fallback_->skip_lines_without(text, length);
    return;
  }
  // A text too long to search in place is read for line by line; a piece begun is read
  // on first.
  if (pass_.end || length == 0 || length > kMaxSearchText || pass_.begun) return;
  std::size_t slot;
  const CandidateText& wanted = ready(std::string_view(text, length), slot);
  std::uint64_t from = pass_.at;
  if (search_nearby(wanted, slot, from)) return;
  // A whole chunk without a candidate: the workers search on from here.
  unmap_chunk(chunk_);
  const SearchHit hit = search_log(log_, pass_.size, from, pass_.at, wanted, settings_);
  if (hit.failed) {
    fall_back(pass_.at, pass_.at_line_start);
  } else if (hit.at >= pass_.size) {
    pass_over_to(pass_.size);
  } else {
    found(hit.at, hit.piece_start);
  }
}

bool MappedReader::search_nearby(const CandidateText& wanted, std::size_t slot,
                                 std::uint64_t& from) {
  const std::size_t chunk = settings_.chunk;
  // In the reader's own chunk and the next: a hit there is found without starting a
  // worker.
  for (from = pass_.at; from - pass_.at < chunk; from = chunk_.to) {
    if (from >= pass_.size) {
      pass_over_to(pass_.size);
      return true;
    }
    if (!map_at(from)) {
      fall_back(pass_.at, pass_.at_line_start);
      return true;
    }
    const std::uint64_t index = from / chunk;
    note_search(index, slot);
    CandidateLookahead::Hit listed;
    const bool is_listed = lists_usable(index) && lookahead_.next(index, wanted.text, from, listed);
    if (is_listed && take_listed(listed)) return true;
    // The search also takes the piece it finds, in the same guarded call: the piece is
    // read once, and the next read_line only hands it over.
    ChunkSearch search{.chunk = &chunk_,
                       .from = from,
                       .to = chunk_.to,
                       .floor = pass_.at,
                       .text = wanted,
                       .known_hit = is_listed ? std::optional(listed.at) : std::nullopt};
    BegunPiece begun;
    std::size_t used = 0;
    const bool read = run_guarded([&] {
      search();
      if (search.hit >= search.to || !search.piece_start) return;
      const std::uint64_t start = *search.piece_start;
      used = pieces::take(chunk_.at(start), static_cast<std::size_t>(chunk_.to - start), line_,
                          begun.chars, begun.end);
    });
    if (!read) {
      fall_back(pass_.at, pass_.at_line_start);
      return true;
    }
    if (search.hit < search.to) {
      found(search.hit, search.piece_start);
      if (search.piece_start && !fallback_) {
        begun.start = pass_.at;
        begun.line_start = pass_.at_line_start;
        pass_.begun = begun;
        pass_.at += used;
      }
      return true;
    }
  }
  return false;
}

bool MappedReader::take_listed(const CandidateLookahead::Hit& listed) {
  // The piece as the helper took it from the same bytes, when the helper saw where it
  // starts and that is not behind the reader.
  if (!listed.piece_start || listed.at >= chunk_.to || *listed.piece_start < pass_.at) return false;
  pass_over_to(*listed.piece_start);
  std::memcpy(line_, listed.chars, listed.n);
  pass_.begun = BegunPiece{
      .start = pass_.at, .line_start = pass_.at_line_start, .chars = listed.n, .end = listed.end};
  pass_.at += listed.used;
  return true;
}

bool MappedReader::lists_usable(std::uint64_t index) {
  if (!pass_.lists_usable || index == pass_.size_checked_in) return pass_.lists_usable;
  pass_.size_checked_in = index;
  // The lists were made ahead, maybe before the log was cut short: then they may hold
  // lines it no longer has, which the reader's own reads would not give.
  FileInfo info;
  int error = 0;
  pass_.lists_usable = file_info(log_, info, error) && info.size >= pass_.size;
  return pass_.lists_usable;
}

const CandidateText& MappedReader::ready(std::string_view text, std::size_t& slot) {
  for (slot = 0; slot < wanted_count_; ++slot) {
    if (wanted_[slot].ready.text == text) return wanted_[slot].ready;
  }
  if (wanted_count_ < CandidateLookahead::kMaxTexts) {
    slot = wanted_count_++;
  } else {
    slot = wanted_oldest_;
    wanted_oldest_ = (wanted_oldest_ + 1) % CandidateLookahead::kMaxTexts;
    pass_.count.texts &= ~(1u << slot);
  }
  Wanted& w = wanted_[slot];
  std::memcpy(w.chars, text.data(), text.size());  // at most kMaxSearchText
  w.ready = CandidateText(std::string_view(w.chars, text.size()));
  return w.ready;
}

void MappedReader::note_search(std::uint64_t index, std::size_t slot) {
  if (settings_.lookahead_after == 0 || !pass_.lists_usable) return;
  SearchCount& count = pass_.count;
  if (index != count.chunk) count = SearchCount{.chunk = index};
  if (count.searches >= settings_.lookahead_after) return;  // asked for already
  count.texts |= 1u << slot;
  if (++count.searches < settings_.lookahead_after) return;
  std::string_view texts[CandidateLookahead::kMaxTexts];
  std::size_t n = 0;
  for (std::size_t t = 0; t < wanted_count_; ++t) {
    if (count.texts >> t & 1) texts[n++] = wanted_[t].ready.text;
  }
  // The chunks after this one, as far as the helpers have room.
  const std::size_t chunk = settings_.chunk;
  for (std::uint64_t ahead = index + 1;
       ahead < index + CandidateLookahead::kSlots && ahead * chunk < pass_.size; ++ahead) {
    if (!worth_listing(chunk, pass_.size - ahead * chunk)) break;  // only the last is short
    lookahead_.request(ahead, texts, n);
  }
}

bool MappedReader::worth_listing(std::size_t chunk, std::uint64_t bytes_from_chunk) {
  // Measured on all 15 CPUs of the bench host, 200 interleaved runs each, medians: a dense
  // stretch (brevonta-loggen --window-at) running across a chunk's end into a last chunk
  // of 5 bytes, 16 KiB, 128 KiB, 512 KiB or 2 MiB took 0.2 to 1.7 ms longer with that
  // chunk listed ahead than without; with a last chunk of 3.4 MiB, no shorter. Listing
  // pays across whole chunks: 64 MB of dense log took 25 ms listed ahead, 41 ms not.
  return bytes_from_chunk >= chunk;
}

void MappedReader::found_unknown(std::uint64_t hit) {
  // A line that starts before the mapping shows is measured from the log.
  std::uint64_t start = 0;
  if (piece_holding(pass_.at, hit, start)) {
    pass_over_to(start);
  } else {
    fall_back(pass_.at, pass_.at_line_start);
  }
}

bool MappedReader::piece_holding(std::uint64_t from, std::uint64_t target, std::uint64_t& start) {
  char block[16 << 10];
  // The line that holds |target| starts after the last line feed before it.
  std::uint64_t line_start = from;
  for (std::uint64_t at = target; at > from;) {
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(at - from, sizeof block));
    if (read_at(log_, block, n, at - n, pass_.error) != static_cast<long long>(n)) return false;
    const long long lf = pieces::last_line_feed(block, n);
    if (lf >= 0) {
      line_start = at - n + static_cast<std::uint64_t>(lf) + 1;
      break;
    }
    at -= n;
  }
  // Its pieces are counted from there, as the reader would cut them.
  start = line_start;
  std::size_t chars = 0;
  for (std::uint64_t at = line_start; at < target;) {
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(target - at, sizeof block));
    if (read_at(log_, block, n, at, pass_.error) != static_cast<long long>(n)) return false;
    for (std::size_t i = 0; i < n; ++i) {
      if (block[i] == '\r') continue;
      if (++chars == kLineMax || block[i] == '\n') {
        start = at + i + 1;
        chars = 0;
      }
    }
    at += n;
  }
  return true;
}

bool MappedReader::deliver_passed(char (&line)[kLineBufferSize]) {
  if (!pass_.passed) return false;
  const std::uint64_t passed_floor = pass_.passed->floor;
  std::uint64_t passed_end = pass_.passed->end;
  pass_.passed.reset();
  // A log that has shrunk since it was passed over gives the last piece it still holds.
  FileInfo info;
  int error = 0;
  if (file_info(log_, info, error) && info.size < passed_end) passed_end = info.size;
  if (passed_end <= passed_floor) return false;
  char block[4 << 10];
  // The last piece passed over is the one that holds the last byte before passed_end
  // that is not a CR: a piece of CRs alone delivers nothing.
  std::uint64_t last = passed_end;
  for (bool found = false; !found && last > passed_floor;) {
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(last - passed_floor, sizeof block));
    if (read_at(log_, block, n, last - n, pass_.error) != static_cast<long long>(n)) return false;
    std::size_t i = n;
    while (i > 0 && block[i - 1] == '\r') --i;
    found = i > 0;
    last -= n - i;
  }
  std::uint64_t start;
  if (last == passed_floor || !piece_holding(passed_floor, last - 1, start)) return false;
  std::size_t n = 0;
  pieces::End end = pieces::End::kOpen;
  for (std::uint64_t at = start; at < passed_end && end == pieces::End::kOpen;) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(passed_end - at, sizeof block));
    if (read_at(log_, block, want, at, pass_.error) != static_cast<long long>(want)) return false;
    at += pieces::take(block, want, line_, n, end);
  }
  if (n == 0) return false;
  line_[n] = '\0';
  std::memcpy(line, line_, n + 1);
  pass_.delivered = true;
  return true;
}
