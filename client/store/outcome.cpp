/*
 * Keeps an update's result on disk, from a not-started placeholder to the final word, and hands it
 * to the application. begin_outcome comes first: it writes the placeholder and sets space aside,
 * which write_outcome later tries to use. take_outcome renames the file it has read, after which
 * read_outcome still finds it but a second take does not. The functions in namespace kit wrap
 * these two readers for the C interface and turn errors into Windows codes.
 */
#include "client/store/outcome.h"

#include "client/base/arguments.h"
#include "client/files/file_moves.h"
#include "client/platform/platform.h"
#include "client/store/durable_file.h"
#include "client/store/kit_folder.h"
#include "client/store/record_format.h"
#include "client/store/reserve.h"
#include "client/store/window_record.h"

using namespace win;

namespace {

constexpr std::string_view kMagic = "UPKO";
constexpr std::uint32_t kVersion = 1;
// Has to stay above outcome_size_bound(), since an outcome written in its room can be followed by
// the rest of the room: 131111 bytes against 262144 here.
constexpr std::size_t kMaxOutcomeBytes = 1 << 18;
// The longest path a Windows call takes, in UTF-16 units.
constexpr std::size_t kLongestPathUnits = 32767;

}  // namespace

// The field order is the file format and has to match decode_outcome. The status slot is written
// even when there is no status, so has_status is what tells an exit status of 0 from an unknown
// one.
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
  // Written in its room, a whole frame is followed by zeros.
  auto body = unframe(frame_in_room(bytes), kMagic, kVersion);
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
  // Checked once after the last field, because a read past the end yields zeros instead of
  // stopping. The range test also has to precede the cast to OutcomeResult.
  if (!r.done() || result < 1 || result > 4 || recovered > 1 || has_status > 1 || (has_status == 0 && status != 0)) {
    return Error::os(ERROR_INVALID_DATA);
  }
  o.result = static_cast<OutcomeResult>(result);
  o.recovered = recovered == 1;
  if (has_status == 1) o.status = status;
  return o;
}

// Measures a real encoding, so it follows any change of the format. Two paths of 32767 units take
// 65538 bytes each with their counts, the other fields 19 and the frame 16: 131111 in all. The
// static computes this once.
std::size_t outcome_size_bound() {
  static const std::size_t bound = [] {
    Outcome longest;
    longest.status = 0;
    longest.failure_path = Path(kLongestPathUnits, u'x');
    longest.problem_path = longest.failure_path;
    return encode_outcome(longest).size();
  }();
  return bound;
}

Status write_outcome(const KitPaths& kit, const Outcome& outcome) {
  const std::string bytes = encode_outcome(outcome);
  // In the room that the update took for it, when it has one.
  if (write_in_room(kit.outcome_reserve, kit.outcome, bytes).ok()) return success();
  release_room(kit.outcome_reserve);
  return write_durably(kit.outcome, kit.outcome_temporary, bytes);
}

Status begin_outcome(const KitPaths& kit) {
  if (Status made = ensure_plain_directory(kit.folder); !made.ok()) return made;
  Outcome not_started;
  not_started.result = OutcomeResult::not_started;
  // A room left over is an ended update's: the outcome is written apart.
  if (Status written = write_durably(kit.outcome, kit.outcome_temporary, encode_outcome(not_started)); !written.ok()) {
    return written;
  }
  if (Status made = make_room(kit.outcome_reserve, std::string(outcome_size_bound(), '\0')); !made.ok()) return made;
  if (Status made = make_room(kit.window_reserve, std::string(kWatchWindowRecordSize, '\0')); !made.ok()) {
    // The outcome's room is not kept without the window's; the not-started outcome stays on disk.
    release_room(kit.outcome_reserve);
    return made;
  }
  return success();
}

Result<Outcome> read_outcome(const KitPaths& kit) {
  auto bytes = read_small_file(kit.outcome, kMaxOutcomeBytes);
  // The taken name is tried only when the untaken file is missing. Other failures are returned, so
  // an older taken outcome does not pass for the current one.
  if (!bytes.ok() && is_missing(bytes.error())) bytes = read_small_file(kit.outcome_taken, kMaxOutcomeBytes);
  if (!bytes.ok()) return bytes.error();
  return decode_outcome(*bytes);
}

Result<Outcome> take_outcome(const KitPaths& kit) {
  auto bytes = read_small_file(kit.outcome, kMaxOutcomeBytes);
  if (!bytes.ok()) return is_missing(bytes.error()) ? Error::os(ERROR_NO_MORE_ITEMS) : bytes.error();
  auto outcome = decode_outcome(*bytes);
  // Decoding comes before the rename, so an unreadable outcome is not marked as taken.
  if (!outcome.ok()) return outcome.error();
  if (!MoveFileExW(kit.outcome.c_str(), kit.outcome_taken.c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return Error::os(GetLastError());
  }
  return outcome;
}

Status remove_outcome(const KitPaths& kit) {
  // The taken file goes first: if the untaken one were deleted and this deletion then failed,
  // read_outcome would fall back to the older result.
  if (Status taken = delete_if_present(kit.outcome_taken); !taken.ok()) return taken;
  return delete_if_present(kit.outcome);
}

namespace {

kit::LastOutcome last_of(const Outcome& read) {
  kit::LastOutcome last;
  last.result = static_cast<std::uint32_t>(read.result);
  last.recovered = read.recovered;
  last.has_status = read.status.has_value();
  last.status = read.status.value_or(0);
  last.error_code = read.failure_code;
  last.path = read.failure_path;
  last.put_back = read.put_back;
  return last;
}

// The outcome as `read` gives it, for the C interface.
template <class Read>
DWORD outcome_of(const char16_t* install_dir, kit::LastOutcome* outcome, Read&& read) {
  // *outcome is assigned only on success, so the caller's struct keeps its values on every error
  // return.
  if (outcome == nullptr) return ERROR_INVALID_PARAMETER;
  auto dir = install_directory(install_dir);
  if (!dir.ok()) return error_code(dir.error());
  auto kit = kit_paths(*dir);
  if (!kit.ok()) return error_code(kit.error());
  auto got = read(*kit);
  if (!got.ok()) {
    const DWORD code = error_code(got.error());
    return code == ERROR_PATH_NOT_FOUND ? ERROR_FILE_NOT_FOUND : code;
  }
  *outcome = last_of(*got);
  return 0;
}

}  // namespace

namespace kit {

DWORD last_outcome(const char16_t* install_dir, LastOutcome* outcome) {
  return outcome_of(install_dir, outcome, [](const KitPaths& kit) { return read_outcome(kit); });
}

DWORD take_outcome(const char16_t* install_dir, LastOutcome* outcome) {
  return outcome_of(install_dir, outcome, [](const KitPaths& kit) { return ::take_outcome(kit); });
}

}  // namespace kit
