// The updater's lines that the kit's watcher reads back in the log (UTF-8,
// without their line feed): each written and read here alone, so that the
// updater and the watcher cannot drift apart.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/platform.h"
#include "core/vocabulary.h"

// Before each rename: "Replacing {staged} with {target}".
inline constexpr std::string_view kReplacingStart = "Replacing ";
inline constexpr std::string_view kReplacingWith = " with ";
std::string replacing_line(std::string_view staged, std::string_view target);

// A release wait that failed: "{start}{target}: {rendered error}".
inline constexpr std::string_view kWaitFailedStart = "Something failed when waiting for lock to release on ";
std::string wait_failed_line(std::string_view target, std::string_view rendered_error);

// A main application that is not there: "{start}{path}".
inline constexpr std::string_view kNoAppStart = "Main app does not exist: ";
std::string no_app_line(std::string_view path);

// The two paths of a "Replacing" line, as the line spells them. The staged
// file is the target's directory and "_new_" + its name, which tells where
// " with " splits the line even when the paths hold " with " themselves.
struct Replacing {
  std::string_view staged;
  std::string_view target;
};
// nullopt for any other line.
std::optional<Replacing> replacing_of(std::string_view line);

// What the updater's lines name, fed one line at a time as the watcher
// reads them: the target of the last "Replacing" line or the path of a
// line that names one (a failed release wait, a missing application), and
// the code of the last "Os { code: N, ... }" (core/errors.cpp renders
// them).
struct UpdaterReport {
  Path path;
  win::DWORD code = 0;
};
// Notes what `line` names in the report, each line read once: its paths
// when it is a "Replacing" line (views into `line`), nullopt otherwise.
std::optional<Replacing> note_updater_line(UpdaterReport& report, std::string_view line);
