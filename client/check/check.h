// The check before the hand-over: what in the install directory would stop
// the updater's run, or make it do something its author did not mean.
#pragma once

#include <cstddef>

#include <optional>
#include <vector>
#include <string_view>

#include "client/store/kit_folder.h"
#include "core/platform.h"
#include "core/vocabulary.h"

struct StagingProblem {
  win::DWORD code;  // one of those of update_check_staged in client/api/update_client.h
  Path line;        // one line naming the path, without a line feed
};

// The application that the run with `app_name` would start (empty:
// mirn.exe) when it is a batch script whose path holds a %, which the
// updater and the watcher never start (core/application_name.h): the
// problem (ERROR_INVALID_NAME) that names it. Nothing for any other
// application, or one whose name cannot be resolved (the run's launch
// fails then by itself).
std::optional<StagingProblem> expanding_application(const Path& install_dir, std::u16string_view app_name);

// Looks at the install directory (which exists) as the updater's run would
// with `app_name` as its argument (empty: none), and returns the first
// problem it meets: the application first, then the staged entries in the
// order the run meets them, then the records of new and dropped files as
// the watcher takes them in after the run. Touches nothing.
std::optional<StagingProblem> find_staging_problem(const KitPaths& kit, std::u16string_view app_name,
                                                   std::vector<Path>* staged = nullptr);

namespace kit {

win::DWORD check_staged(const char16_t* install_dir, const char16_t* app_name, char16_t* problem,
                        std::size_t problem_size);

}  // namespace kit
