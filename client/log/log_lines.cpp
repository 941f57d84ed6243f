#include "client/log/log_lines.h"

using namespace win;

bool append_line(HANDLE log, std::string_view line) {
  std::string text(line);
  text += '\n';
  DWORD written = 0;
  return WriteFile(log, text.data(), static_cast<DWORD>(text.size()), &written) && written == text.size();
}

Result<LogReader> LogReader::at_end(HANDLE log) {
  UniqueFile file(ReOpenFile(log, GENERIC_READ, kShareAll, 0));
  if (!file.valid()) return Error::os(GetLastError());
  std::int64_t end = 0;
  if (!SetFilePointerEx(file.get(), 0, &end, FILE_END)) return Error::os(GetLastError());
  if (end == 0) return LogReader(std::move(file));
  // From the last byte on, passed over up to its line feed: that is the
  // last one itself when the log ends with a whole line.
  if (!SetFilePointerEx(file.get(), end - 1, nullptr, FILE_BEGIN)) return Error::os(GetLastError());
  return LogReader(std::move(file), true);
}

Result<LogReader> LogReader::at(HANDLE log, std::int64_t offset) {
  UniqueFile file(ReOpenFile(log, GENERIC_READ, kShareAll, 0));
  if (!file.valid()) return Error::os(GetLastError());
  if (!SetFilePointerEx(file.get(), offset, nullptr, FILE_BEGIN)) return Error::os(GetLastError());
  return LogReader(std::move(file));
}
