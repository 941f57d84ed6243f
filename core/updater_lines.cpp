#include "core/updater_lines.h"

#include <cstdint>

#include "core/hand_over_names.h"
#include "core/text.h"

namespace {

constexpr std::string_view kOsCode = "Os { code: ";

// The path of a line "{start}{path}: {rendered error}".
std::string_view path_before_error(std::string_view rest) {
  for (const std::string_view error : {": Os { ", ": Error { "}) {
    if (const std::size_t at = rest.rfind(error); at != std::string_view::npos) return rest.substr(0, at);
  }
  return rest;
}

std::optional<win::DWORD> os_code(std::string_view line) {
  const std::size_t at = line.rfind(kOsCode);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view digits = line.substr(at + kOsCode.size());
  const bool negative = digits.starts_with('-');
  if (negative) digits.remove_prefix(1);
  std::uint64_t value = 0;
  std::size_t n = 0;
  for (; n < digits.size() && n < 10 && digits[n] >= '0' && digits[n] <= '9'; ++n) {
    value = value * 10 + static_cast<unsigned>(digits[n] - '0');
  }
  if (n == 0) return std::nullopt;
  // The rendering prints the code as a signed 32-bit number.
  return static_cast<win::DWORD>(negative ? 0 - value : value);
}

}  // namespace

std::string replacing_line(std::string_view staged, std::string_view target) {
  std::string line(kReplacingStart);
  line += staged;
  line += kReplacingWith;
  line += target;
  return line;
}

std::string wait_failed_line(std::string_view target, std::string_view rendered_error) {
  std::string line(kWaitFailedStart);
  line += target;
  line += ": ";
  line += rendered_error;
  return line;
}

std::string no_app_line(std::string_view path) {
  std::string line(kNoAppStart);
  line += path;
  return line;
}

std::optional<Replacing> replacing_of(std::string_view line) {
  if (!line.starts_with(kReplacingStart)) return std::nullopt;
  line.remove_prefix(kReplacingStart.size());
  for (std::size_t at = line.find(kReplacingWith); at != std::string_view::npos;
       at = line.find(kReplacingWith, at + 1)) {
    const std::string_view staged = line.substr(0, at);
    const std::string_view target = line.substr(at + kReplacingWith.size());
    const std::size_t name_at = staged.find_last_of("\\/") + 1;  // npos + 1 is 0
    if (staged.size() < name_at + kStagingPrefix.size() ||
        staged.substr(name_at, kStagingPrefix.size()) != kStagingPrefix) {
      continue;
    }
    if (target.size() + kStagingPrefix.size() == staged.size() &&
        target.substr(0, name_at) == staged.substr(0, name_at) &&
        target.substr(name_at) == staged.substr(name_at + kStagingPrefix.size())) {
      return Replacing{staged, target};
    }
  }
  return std::nullopt;
}

std::optional<Replacing> note_updater_line(UpdaterReport& report, std::string_view line) {
  if (auto replacing = replacing_of(line)) {
    report.path = to_utf16(replacing->target);
    report.code = 0;
    return replacing;
  }
  if (line.starts_with(kWaitFailedStart)) {
    report.path = to_utf16(path_before_error(line.substr(kWaitFailedStart.size())));
  } else if (line.starts_with(kNoAppStart)) {
    report.path = to_utf16(line.substr(kNoAppStart.size()));
  }
  if (auto code = os_code(line)) report.code = *code;
  return std::nullopt;
}
