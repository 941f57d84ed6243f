// How the last watched update ended, as data: written not-started by the
// hand-over before it starts anything (so that every hand-over that
// returned 0 leaves one), then by the watcher (or a recovery) in the kit
// folder's "outcome" file before it lets go of the journal, read back by
// the application (update_last_outcome).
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
  not_started = 4,  // nothing was changed: the update began, and its
                    //   watcher stopped (or was stopped) before it changed
                    //   anything, or a prepared update was undone; the new
                    //   version is still staged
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

// The most an encoded outcome takes (both paths of the longest length).
std::size_t outcome_size_bound();

// Writes the outcome durably: in the room that begin_outcome took for it
// (store/reserve.h) when that is there, else as a small durable file.
Status write_outcome(const KitPaths& kit, const Outcome& outcome);
// The start of an update's outcome, before anything of the update starts:
// the outcome not-started written durably (untaken), then the room taken
// for its final outcome and for its window's record (store/reserve.h). The
// error of the write or of the room (ERROR_DISK_FULL): nothing may start
// then (the outcome says not-started when it was written).
Status begin_outcome(const KitPaths& kit);
// The last outcome, taken or not: ERROR_FILE_NOT_FOUND (or
// ERROR_PATH_NOT_FOUND) when no watched update has ended since the last one
// began, the decoding's codes.
Result<Outcome> read_outcome(const KitPaths& kit);
// The last outcome, marked taken (renamed to its taken name with
// write-through) so that the application tells its user once:
// ERROR_NO_MORE_ITEMS when there is none that is not taken; the codes of
// reading it or of the rename (nothing is marked then).
Result<Outcome> take_outcome(const KitPaths& kit);
// Deletes it, taken or not.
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
