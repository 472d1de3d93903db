// The readers of the board's log, behind LineSource: every CR byte is dropped wherever
// it stands, the first Ctrl-Z ends the log, and a line longer than 199 characters
// arrives in pieces of 199 (pieces.h), as the board's DOS text is read on every host.
//
// Two readers, chosen once where the log is opened:
//  - BufferedReader (buffered_reader.h) reads through one fixed buffer with read_some:
//    pipes, FIFOs, devices and small logs;
//  - MappedReader (mapped_reader.h) reads a long regular log in place from its mapping,
//    a chunk at a time, with searches over it by worker threads and, where the searches
//    come thick, candidates listed ahead by helper threads.
// Both deliver the same pieces from the same log, each seen where it stands in the
// reader's memory unless it has to be put together (CRs dropped inside it, or the
// memory's end inside it). A reader and its helpers belong to the thread that made it:
// only that thread calls it.
#pragma once

#include <memory>

#include "log/line_source.h"
#include "platform/files.h"

struct FileSearchSettings;  // fast_search.h

class LogReader : public LineSource {
 public:
  // The errno of a failed read, or 0. A failed read ends the log like its end does.
  virtual int error() const = 0;
  // Whether lines now come from the mapping (for the tests).
  virtual bool reads_mapped() const = 0;
};

// The reader for |log|, which stays the caller's and open as long as the reader is (its
// helper threads may read it until the reader is gone): the mapped one for a regular
// file of at least settings.threshold bytes, the buffered one for anything else. Without
// |settings|, the defaults.
std::unique_ptr<LogReader> open_log_reader(FileHandle log);
std::unique_ptr<LogReader> open_log_reader(FileHandle log, const FileSearchSettings& settings);
