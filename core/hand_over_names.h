// The names that the updater and the kit both rely on, and the updater's
// lines that the kit reads back: each spelled once here, the writer of a
// line beside the words its reader looks for. A name changed on one side
// only would make the other side miss it without a word.
#pragma once

#include <string>
#include <string_view>

// The files in the install directory.

// The main application that the updater starts when it is given no name.
inline constexpr std::u16string_view kDefaultAppName = u"mirn.exe";
// The updater itself, which cannot replace its own file while it runs.
inline constexpr std::u16string_view kUpdaterName = u"update.exe";
// A new updater, which the watcher renames over the updater once that has
// ended.
inline constexpr std::u16string_view kNextUpdaterName = u"update.exe.next";
// The kit's command, which a watched hand-over copies to start the watcher.
inline constexpr std::u16string_view kStageCommandName = u"update-stage.exe";
// The kit's folder: the updater walks through it and finds no staged name.
inline constexpr std::u16string_view kKitFolder = u"_update_kit";

// What a staged file's name begins with: "_new_" + the name of its target.
// ASCII, so that the same bytes begin its UTF-16 and its UTF-8 form.
inline constexpr std::string_view kStagingPrefix = "_new_";

// The kit's names of its own: a start, 16 hexadecimal digits of a random
// number, an end. A temporary file while a stage is written beside its
// target, "_stage_{16 hex digits}.tmp", and a watched hand-over's copy of
// the command in the install directory, "update-watch-{16 hex digits}.exe".
inline constexpr std::u16string_view kTemporaryStart = u"_stage_";
inline constexpr std::u16string_view kTemporaryEnd = u".tmp";
inline constexpr std::u16string_view kWatcherCopyStart = u"update-watch-";
inline constexpr std::u16string_view kWatcherCopyEnd = u".exe";

// The updater's lines (UTF-8, without their line feed) that the watcher
// reads in its log.

// Before each rename: "Replacing {staged} with {target}". The watcher takes
// the target from it (client/watch/watch.h, replaced_target).
inline constexpr std::string_view kReplacingStart = "Replacing ";
inline constexpr std::string_view kReplacingWith = " with ";
inline std::string replacing_line(std::string_view staged, std::string_view target) {
  std::string line(kReplacingStart);
  line += staged;
  line += kReplacingWith;
  line += target;
  return line;
}

// A release wait that failed: "{start}{target}: {rendered error}"; and a
// main application that is not there: "{start}{path}". The watcher takes
// the path of either (client/store/outcome.h, note_updater_line).
inline constexpr std::string_view kWaitFailedStart = "Something failed when waiting for lock to release on ";
inline constexpr std::string_view kNoAppStart = "Main app does not exist: ";
inline std::string wait_failed_line(std::string_view target, std::string_view rendered_error) {
  std::string line(kWaitFailedStart);
  line += target;
  line += ": ";
  line += rendered_error;
  return line;
}
inline std::string no_app_line(std::string_view path) {
  std::string line(kNoAppStart);
  line += path;
  return line;
}
