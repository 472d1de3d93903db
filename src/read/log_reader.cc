#include "read/log_reader.h"

#include "read/buffered_reader.h"
#include "read/fast_search.h"
#include "read/mapped_reader.h"

std::unique_ptr<LogReader> open_log_reader(FileHandle log) {
  return open_log_reader(log, FileSearchSettings{});
}

std::unique_ptr<LogReader> open_log_reader(FileHandle log, const FileSearchSettings& settings) {
  // Smaller logs are as fast through the buffer, and a pipe can only be read so.
  FileInfo info;
  int error = 0;
  if (file_info(log, info, error) && info.regular && info.size > 0 &&
      info.size >= settings.threshold) {
    return std::make_unique<MappedReader>(log, settings);
  }
  return std::make_unique<BufferedReader>(log);
}
