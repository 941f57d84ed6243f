// How the last watched update ended, as data: written by the watcher (or a
// recovery) in the kit folder's "outcome" file before it lets go of the
// journal, read back by the application (update_last_outcome).
//
// The file is framed (client/store/record_format.h: magic "UPKO", version 1) with
// the body
//   result        u8   1 done, 2 rolled back, 3 incomplete, 4 not started
//   recovered     u8   1 when a recovery finished it after a stop
//   has_status    u8, status u32   the updater's exit status when known
//   failure_path  text, failure_code u32   what the updater's last lines name
//   problem_path  text, problem_code u32   what the kit could not put right
//   put_back      u32  files a rollback put back
#pragma once

#include "client/store/kit_folder.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/handles.h"
#include "core/platform.h"
#include "core/vocabulary.h"

enum class OutcomeResult : std::uint8_t {
  done = 1,         // the install directory holds the whole new version
  rolled_back = 2,  // it holds the whole old version, the new one still staged
  incomplete = 3,   // neither yet: the journal stays for a later recovery
  not_started = 4,  // the watcher stopped before the updater ran: nothing was changed
};

struct Outcome {
  OutcomeResult result = OutcomeResult::done;
  bool recovered = false;
  std::optional<win::DWORD> status;
  // The file and the OS error code that the updater's last lines name
  // (empty and 0 where they name none).
  Path failure_path;
  win::DWORD failure_code = 0;
  // The first file the kit could not put right and why (incomplete, or a
  // staged file lost before the rollback).
  Path problem_path;
  win::DWORD problem_code = 0;
  win::DWORD put_back = 0;
  bool operator==(const Outcome&) const = default;
};

std::string encode_outcome(const Outcome& outcome);
// ERROR_INVALID_DATA for a torn or malformed file, ERROR_REVISION_MISMATCH
// for another version.
Result<Outcome> decode_outcome(std::string_view bytes);

// Writes the outcome durably.
Status write_outcome(const KitPaths& kit, const Outcome& outcome);
// The last outcome, taken or not: ERROR_FILE_NOT_FOUND (or
// ERROR_PATH_NOT_FOUND) when no watched update has ended since the last one
// began, the decoding's codes.
Result<Outcome> read_outcome(const KitPaths& kit);
// The last outcome, marked taken (renamed to its taken name with
// write-through) so that the application tells its user once:
// ERROR_NO_MORE_ITEMS when there is none that is not taken; the codes of
// reading it or of the rename (nothing is marked then).
Result<Outcome> take_outcome(const KitPaths& kit);
// Deletes it, taken or not: a watched update that begins has no outcome
// yet.
Status remove_outcome(const KitPaths& kit);

namespace kit {

// The last outcome as update_last_outcome gives it (result as above), with
// the path whole.
struct LastOutcome {
  std::uint32_t result = 0;
  std::uint32_t recovered = 0;
  std::uint32_t has_status = 0;
  std::uint32_t status = 0;
  std::uint32_t error_code = 0;
  std::uint32_t put_back = 0;
  std::u16string path;
};
win::DWORD last_outcome(const char16_t* install_dir, LastOutcome* outcome);
win::DWORD take_outcome(const char16_t* install_dir, LastOutcome* outcome);

}  // namespace kit
