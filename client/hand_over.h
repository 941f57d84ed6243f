// Starting the updater: the hand-over's command line and its one process
// start, which every way of handing over goes through.
#pragma once

#include <optional>
#include <string_view>

#include "core/handles.h"
#include "core/vocabulary.h"

// An argument as the Windows rules read it back: unchanged when it holds no
// space, tab, line feed, vertical tab or quotation mark and is not empty,
// otherwise in quotation marks with the backslashes before a quotation mark
// (or the closing one) doubled and the quotation marks escaped.
Path quote_argument(std::u16string_view argument);

struct UpdaterStart {
  Path application;        // update.exe, in launch form
  Path command_line;
  Path current_directory;  // in launch form
  std::optional<Path> log;  // standard output and error, appended; none: no standard handles
};

// What hand_over starts for an install directory and application name
// (both checked already): install_dir\update.exe with the name as its one
// argument, or none when it is empty.
Result<UpdaterStart> updater_start(const Path& install_dir, std::u16string_view app_name);

// Starts the updater without a console window, in its current directory,
// with the log (when there is one) as its only inherited handle and as its
// standard output and error, and no other standard handle. Returns its
// process handle.
Result<UniqueHandle> start_updater(const UpdaterStart& start);
