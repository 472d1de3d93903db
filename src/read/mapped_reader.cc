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
  last_ = {};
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
  release_chunk();
  const std::size_t chunk = settings_.chunk;
  if (!map_chunk(log_, pass_.size, chunk, offset / chunk, false, chunk_)) return false;
  advise_range(chunk_.range, 0, chunk_.range.size, RangeAdvice::kSequential);
  return true;
}

void MappedReader::release_chunk() {
  if (chunk_.range.data == nullptr) return;
  keep();
  unmap_chunk(chunk_);
}

void MappedReader::keep() {
  const char* const p = last_.data();
  if (p == nullptr || p == kept_ || p == built_[0] || p == built_[1]) return;
  // Copied: a caller may read the last piece until its next call, and its bytes go now.
  std::memcpy(kept_, p, last_.size());
  last_ = std::string_view(kept_, last_.size());
}

void MappedReader::fall_back(std::uint64_t offset, bool line_start) {
  release_chunk();
  fallback_.emplace(log_);
  fallback_->resume_at(offset, line_start);
}

MappedReader::Taken MappedReader::cut_at(std::uint64_t start) {
  const char* const data = chunk_.at(start);
  const pieces::Cut cut =
      pieces::cut(data, static_cast<std::size_t>(chunk_.end() - start), chunk_.end() == pass_.size);
  if (cut.in_place) return {.text = {data, cut.chars}, .end = cut.end, .used = cut.used};
  // Copied: CRs stand inside the piece, or the chunk ends in it.
  char* const built = last_.data() == built_[0] ? built_[1] : built_[0];
  Taken taken;
  std::size_t n = 0;
  taken.used = pieces::take(data, static_cast<std::size_t>(chunk_.to - start), built, n, taken.end);
  taken.text = std::string_view(built, n);
  return taken;
}

std::optional<std::string_view> MappedReader::read_mapped() {
  // A piece may have been begun by the search that found it. Its fields are read one by
  // one, as they were written: a copy of the whole would wait on those stores.
  std::uint64_t start = pass_.at;
  bool line_start = pass_.at_line_start;
  std::string_view text;
  pieces::End end = pieces::End::kOpen;
  if (pass_.begun) {
    start = pass_.begun->start;
    line_start = pass_.begun->line_start;
    text = pass_.begun->text;
    end = pass_.begun->end;
    pass_.begun.reset();
  } else if (pass_.at < pass_.size) {
    Taken taken;
    if (!map_at(pass_.at) || !run_guarded([&] { taken = cut_at(pass_.at); })) {
      // The log cannot be mapped there, or has shrunk under the mapping: what it holds
      // now is read as a pipe would be, from this piece's start.
      fall_back(start, line_start);
      return std::nullopt;
    }
    text = taken.text;
    end = taken.end;
    pass_.at += taken.used;
  }
  // A piece open at a chunk's end is put together on in built_.
  char* built = nullptr;
  while (end == pieces::End::kOpen) {
    if (pass_.at >= pass_.size) {
      pass_.end = true;
      break;
    }
    if (built == nullptr) {
      built = text.data() == built_[0] ? built_[0] : built_[1];
      if (text.data() != built) {
        // Copied: the piece, as a list has it, goes on past the chunk's end.
        built = last_.data() == built_[0] ? built_[1] : built_[0];
        std::memcpy(built, text.data(), text.size());
      }
    }
    std::size_t n = text.size(), used = 0;
    const bool read =
        map_at(pass_.at) && run_guarded([&] {
          used = pieces::take(chunk_.at(pass_.at), static_cast<std::size_t>(chunk_.to - pass_.at),
                              built, n, end);
        });
    if (!read) {
      fall_back(start, line_start);
      return std::nullopt;
    }
    text = std::string_view(built, n);
    pass_.at += used;
  }
  return pieces::finish(text, end, pass_.end, pass_.at_line_start);
}

bool MappedReader::read_line(std::string_view& line) {
  if (!at_end()) {
    std::optional<std::string_view> piece;
    if (!fallback_) piece = read_mapped();
    std::string_view read;
    if (!piece && fallback_) {
      if (fallback_->read_line(read)) {
        piece = read;
      } else if (fallback_->delivered_any()) {
        // The buffered reader's last piece may have moved since (it keeps a copy when its
        // buffer is read into): the one it gives now is the one to give.
        last_ = read;
      }
    }
    if (piece) {
      last_ = *piece;
      pass_.delivered = true;
      line = last_;
      return true;
    }
  }
  line = last_;
  return false;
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
  release_chunk();
  const SearchHit hit = search_log(log_, pass_.size, from, pass_.at, wanted, settings_);
  if (hit.failed) {
    fall_back(pass_.at, pass_.at_line_start);
  } else if (hit.at >= pass_.size) {
    pass_to_last_piece(pass_.size);
  } else {
    char byte = 0;
    if (read_at(log_, &byte, 1, hit.at, pass_.error) != 1) {
      fall_back(pass_.at, pass_.at_line_start);
    } else if (byte == pieces::kCtrlZ) {
      pass_to_last_piece(hit.at);  // the log ends there
    } else if (hit.at + 1 == pass_.size) {
      pass_to_last_piece(pass_.size);  // its piece may be CRs alone
    } else {
      found(hit.at, hit.piece_start);
    }
  }
}

bool MappedReader::search_nearby(const CandidateText& wanted, std::size_t slot,
                                 std::uint64_t& from) {
  const std::size_t chunk = settings_.chunk;
  // In the reader's own chunk and the next: a hit there is found without starting a
  // worker.
  for (from = pass_.at; from - pass_.at < chunk; from = chunk_.to) {
    if (from >= pass_.size) {
      pass_to_last_piece(pass_.size);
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
    Taken taken;
    bool ctrl_z = false;
    const bool read = run_guarded([&] {
      search();
      if (search.hit >= search.to) return;
      ctrl_z = *chunk_.at(search.hit) == pieces::kCtrlZ;
      if (search.piece_start && !ctrl_z) taken = cut_at(*search.piece_start);
    });
    if (!read) {
      fall_back(pass_.at, pass_.at_line_start);
      return true;
    }
    if (search.hit < search.to && (ctrl_z || search.hit + 1 == pass_.size)) {
      // The log ends there, or the hit is its last byte: its piece may give no text.
      pass_to_last_piece(ctrl_z ? search.hit : pass_.size);
      return true;
    }
    if (search.hit < search.to) {
      found(search.hit, search.piece_start);
      if (search.piece_start && !fallback_) {
        pass_.begun = BegunPiece{.start = pass_.at,
                                 .line_start = pass_.at_line_start,
                                 .text = taken.text,
                                 .end = taken.end};
        pass_.at += taken.used;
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
  if (listed.n == 0 && listed.end == pieces::End::kCtrlZ) {
    // The log ends in a piece that gives no text: the one before it is the last.
    pass_to_last_piece(*listed.piece_start);
    return true;
  }
  if (listed.at + 1 == pass_.size) {
    pass_to_last_piece(pass_.size);  // its piece may be CRs alone
    return true;
  }
  pass_over_to(*listed.piece_start);
  pass_.begun = BegunPiece{.start = pass_.at,
                           .line_start = pass_.at_line_start,
                           .text = {listed.chars, listed.n},
                           .end = listed.end};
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
  // The chunks after this one, as far as the helpers have room. A list asked for again
  // is written over: the last piece may be seen in one.
  keep();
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
  if (pieces::start_in_file(log_, pass_.at, hit, start, pass_.error)) {
    pass_over_to(start);
  } else {
    fall_back(pass_.at, pass_.at_line_start);
  }
}

void MappedReader::pass_to_last_piece(std::uint64_t end) {
  // The last piece is the one that holds the last byte before |end| that is not a CR: a
  // piece of CRs alone delivers nothing.
  char block[4 << 10];
  std::uint64_t last = end;
  for (bool found = false; !found && last > pass_.at;) {
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(last - pass_.at, sizeof block));
    if (read_at(log_, block, n, last - n, pass_.error) != static_cast<long long>(n)) {
      fall_back(pass_.at, pass_.at_line_start);
      return;
    }
    std::size_t i = n;
    while (i > 0 && block[i - 1] == pieces::kCr) --i;
    found = i > 0;
    last -= n - i;
  }
  if (last == pass_.at) return;  // CRs alone: read_line gives nothing
  std::uint64_t start = 0;
  if (pieces::start_in_file(log_, pass_.at, last - 1, start, pass_.error)) {
    pass_over_to(start);
  } else {
    fall_back(pass_.at, pass_.at_line_start);
  }
}
