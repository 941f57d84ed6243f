// The names that the updater and the kit both rely on, each spelled once
// here (the updater's lines that the kit reads back are in
// core/updater_lines.h). A name changed on one side only would make the
// other side miss it without a word.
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
