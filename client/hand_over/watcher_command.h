// The watcher's command line: how a watched hand-over (or a recovery)
// tells its watcher, the copy of update-stage.exe that it starts in the
// install directory, what to do. Its writer and its reader, with one type
// for each thing it carries:
//
//   {copy} watch INSTALL_DIR APP [--give-up-after SECONDS|none] [--window TITLE]
//                [--after CALLER] [--updater LOCK,HELD,JOB,UPDATER,LOG_AT]
//                [--prepared LOCK,JOB,UPDATER,THREAD,PREPARER,READY,GO,CANCEL,LOG_AT]
//
// CALLER, LOCK, HELD, JOB, UPDATER and the prepared update's handles are
// handles that the watcher inherits, in decimal; LOG_AT is where the log
// ended before the updater started.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/platform.h"
#include "core/vocabulary.h"

// What the caller of a watched hand-over asks of its watcher, checked: the
// same from the caller's options to the watcher's run.
// The time limit of a watched update when its caller sets none (0, or no
// options), in seconds, and the value for none at all.
inline constexpr std::uint32_t kDefaultGiveUpSeconds = 600;
inline constexpr std::uint32_t kNoTimeLimit = UINT32_MAX;

struct WatchRequest {
  std::uint32_t give_up_after_seconds = kDefaultGiveUpSeconds;  // kNoTimeLimit: none
  // The title of the progress window ("Updating {title}"); none: no window.
  std::optional<Path> window_title;
  bool operator==(const WatchRequest&) const = default;
};

// What a watched hand-over that started the updater itself hands its
// watcher (handles the watcher inherits): the install lock; the first
// target the updater meets, held without write sharing so that the updater
// waits at it and changes nothing; the job that ends the updater with the
// last of its handles (so with the hand-over's and the watcher's ends); the
// updater's process; and where the log ended before the updater started.
struct UpdaterHandOff {
  win::HANDLE lock = nullptr;
  win::HANDLE held = nullptr;
  win::HANDLE job = nullptr;
  win::HANDLE updater = nullptr;
  std::int64_t log_at = 0;
  bool operator==(const UpdaterHandOff&) const = default;
};

// What a prepare hands its watcher (handles the watcher inherits): the
// install lock; the updater's job (which ends it with the last of its
// handles), its process and its first thread, which is suspended: the
// updater runs no instruction before the hand-over lets it go; the process
// that prepared the update (able only to wait for it), whose end without a
// hand-over undoes it; the event the watcher sets once the old version is
// kept; the named events of the hand-over that lets the updater go and of
// the cancel; and where the log ended before the updater started.
struct PreparedHandOff {
  win::HANDLE lock = nullptr;
  win::HANDLE job = nullptr;
  win::HANDLE updater = nullptr;
  win::HANDLE thread = nullptr;
  win::HANDLE preparer = nullptr;
  win::HANDLE ready = nullptr;
  win::HANDLE go = nullptr;
  win::HANDLE cancel = nullptr;
  std::int64_t log_at = 0;
  bool operator==(const PreparedHandOff&) const = default;
};

// Everything the command line carries.
struct WatcherCall {
  Path install_dir;
  Path app_name;
  WatchRequest request;
  // A recovery's watcher: the handle of the process that asked for it,
  // whose end it waits for. Null: none.
  win::HANDLE caller = nullptr;
  // The updater that the hand-over started, waiting at its first target;
  // none: the watcher starts it once the old version is kept.
  std::optional<UpdaterHandOff> hand_off;
  // A prepared update's watcher: the updater waits suspended until the
  // hand-over lets it go. None: a hand-over's or a recovery's.
  std::optional<PreparedHandOff> prepared = std::nullopt;
  bool operator==(const WatcherCall&) const = default;
};

// The window's title as an option gives it: ERROR_INVALID_PARAMETER for an
// empty one, and the codes of every string argument (base/arguments.h).
Result<Path> window_title_argument(const char16_t* title);

// The watcher's command line for the program `program` (in launch form).
Path watcher_command_line(const Path& program, const WatcherCall& call);

// The values of the command line's options, null where not given, as the
// command's parser collects them.
struct WatcherOptionValues {
  const std::u16string* give_up_after = nullptr;
  const std::u16string* window = nullptr;
  const std::u16string* after = nullptr;
  const std::u16string* updater = nullptr;
  const std::u16string* prepared = nullptr;
};

// The request that a hand-over's or a watcher's options make; nullopt for
// a value of the wrong form (a number that is none or too large, an empty
// title). --give-up-after takes "none" for no limit; 0 or no option is the
// default limit.
std::optional<WatchRequest> read_watch_request(const WatcherOptionValues& values);

// The whole call back from the watcher's arguments and options; nullopt for
// any value of the wrong form.
std::optional<WatcherCall> read_watcher_call(std::u16string_view install_dir, std::u16string_view app_name,
                                             const WatcherOptionValues& values);
