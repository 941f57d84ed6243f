#include "client/store/outcome.h"

#include "client/store/durable_file.h"
#include "client/store/kit_folder.h"
#include "client/platform/platform.h"
#include "client/store/record_format.h"
#include "client/watch/watch.h"
#include "core/hand_over_names.h"
#include "core/text.h"

using namespace win;

namespace {

constexpr std::string_view kMagic = "UPKO";
constexpr std::uint32_t kVersion = 1;
constexpr std::size_t kMaxOutcomeBytes = 1 << 18;

constexpr std::string_view kOsCode = "Os { code: ";

// The path of a line "{start}{path}: {rendered error}".
std::string_view path_before_error(std::string_view rest) {
  for (const std::string_view error : {": Os { ", ": Error { "}) {
    if (const std::size_t at = rest.rfind(error); at != std::string_view::npos) return rest.substr(0, at);
  }
  return rest;
}

std::optional<DWORD> os_code(std::string_view line) {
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
  return static_cast<DWORD>(negative ? 0 - value : value);
}

}  // namespace

std::string encode_outcome(const Outcome& o) {
  ByteWriter w;
  w.u8(static_cast<std::uint8_t>(o.result));
  w.u8(o.recovered ? 1 : 0);
  w.u8(o.status ? 1 : 0);
  w.u32(o.status.value_or(0));
  w.text(o.failure_path);
  w.u32(o.failure_code);
  w.text(o.problem_path);
  w.u32(o.problem_code);
  w.u32(o.put_back);
  return frame(kMagic, kVersion, w.bytes());
}

Result<Outcome> decode_outcome(std::string_view bytes) {
  auto body = unframe(bytes, kMagic, kVersion);
  if (!body.ok()) return body.error();
  ByteReader r(*body);
  Outcome o;
  const std::uint8_t result = r.u8();
  const std::uint8_t recovered = r.u8();
  const std::uint8_t has_status = r.u8();
  const DWORD status = r.u32();
  o.failure_path = r.text();
  o.failure_code = r.u32();
  o.problem_path = r.text();
  o.problem_code = r.u32();
  o.put_back = r.u32();
  if (!r.done() || result < 1 || result > 3 || recovered > 1 || has_status > 1 || (has_status == 0 && status != 0)) {
    return Error::os(ERROR_INVALID_DATA);
  }
  o.result = static_cast<OutcomeResult>(result);
  o.recovered = recovered == 1;
  if (has_status == 1) o.status = status;
  return o;
}

Status write_outcome(const Path& install_dir, const Outcome& outcome) {
  auto paths = kit_paths(install_dir);
  if (!paths.ok()) return paths.error();
  return write_durably(paths->outcome, paths->outcome_temporary, encode_outcome(outcome));
}

Result<Outcome> read_outcome(const Path& install_dir) {
  auto paths = kit_paths(install_dir);
  if (!paths.ok()) return paths.error();
  auto bytes = read_small_file(paths->outcome, kMaxOutcomeBytes);
  if (!bytes.ok()) return bytes.error();
  return decode_outcome(*bytes);
}

Status remove_outcome(const Path& install_dir) {
  auto paths = kit_paths(install_dir);
  if (!paths.ok()) return paths.error();
  return delete_if_present(paths->outcome);
}

void note_updater_line(UpdaterReport& report, std::string_view line) {
  if (auto target = replaced_target(line)) {
    report.path = to_utf16(*target);
    report.code = 0;
    return;
  }
  if (line.starts_with(kWaitFailedStart)) {
    report.path = to_utf16(path_before_error(line.substr(kWaitFailedStart.size())));
  } else if (line.starts_with(kNoAppStart)) {
    report.path = to_utf16(line.substr(kNoAppStart.size()));
  }
  if (auto code = os_code(line)) report.code = *code;
}
