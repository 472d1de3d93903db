// The run's files on Windows, for now by name as they always were: the log opened with
// open_for_reading, the bulletin replaced with write_bulletin_file (windows/files.cc).
// The walk by handle, and the rules of an elevated run, come with Windows' primitives
// (platform/file_primitives.h), which will take this file's place.
#include "platform/files.h"

FileHandle open_for_reading(const char* name, int& error);
WriteResult write_bulletin_file(const char* name, const char* data, std::size_t size,
                                const FileId& log);

namespace {

const char* g_log_name = nullptr;
const char* g_bulletin_name = nullptr;

}  // namespace

StartResult start_run_files(const char* log_name, const char* bulletin_name) {
  g_log_name = log_name;
  g_bulletin_name = bulletin_name;
  return StartResult{WriteResult{WriteOutcome::kWritten, 0}, Way::kLog};
}

FileHandle open_run_log(WriteResult& result) {
  int error = 0;
  const FileHandle file = open_for_reading(g_log_name, error);
  result = WriteResult{file == kNoFile ? WriteOutcome::kCannotOpen : WriteOutcome::kWritten,
                       file == kNoFile ? error : 0};
  return file;
}

WriteResult write_run_bulletin(const char* data, std::size_t size, const FileId& log) {
  return write_bulletin_file(g_bulletin_name, data, size, log);
}
