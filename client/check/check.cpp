#include "client/check/check.h"

#include <algorithm>
#include <vector>

#include "client/base/arguments.h"
#include "client/store/kit_folder.h"
#include "client/stage/next_updater.h"
#include "client/store/pending.h"
#include "client/platform/platform.h"
#include "client/stage/target.h"
#include "client/store/install_lock.h"
#include "core/application_name.h"
#include "core/handles.h"
#include "core/errors.h"
#include "core/hand_over_names.h"
#include "core/listing.h"
#include "core/paths.h"
#include "core/probe.h"
#include "core/query.h"
#include "core/text.h"
#include "core/walk.h"

using namespace win;

namespace {

StagingProblem problem(DWORD code, const Path& path, std::u16string_view what) {
  return StagingProblem{code, path + u": " + Path(what)};
}

Path rendered(const Error& error) { return to_utf16(render_display(error)); }

Result<Path> full_path(const Path& path) {
  auto converted = to_platform_path(path);
  if (!converted.ok()) return converted.error();
  return full_path_name(*converted);
}

// Whether `path` lies below `directory`, both made absolute; names are
// compared as Windows compares them in ASCII.
bool lies_below(const Path& path, const Path& directory) {
  auto p = full_path(path);
  auto d = full_path(directory);
  if (!p.ok() || !d.ok()) return true;  // nothing to say against it
  Path root = *d;
  if (root.empty() || !is_separator(root.back())) root += u'\\';
  return p->size() > root.size() && equal_ignoring_ascii_case(std::u16string_view(*p).substr(0, root.size()), root);
}

// The application the run would start: it must exist, and it should lie in
// the install directory.
std::optional<StagingProblem> check_application(const Path& install_dir, std::u16string_view app_name) {
  if (app_name.empty()) {
    const Path app = join_path(install_dir, kDefaultAppName);
    if (path_exists(app)) return std::nullopt;
    return problem(
        ERROR_BAD_ARGUMENTS, app,
        u"without an application name the updater starts " + Path(kDefaultAppName) + u", which does not exist");
  }
  const Path app = join_path(install_dir, app_name);
  if (!path_exists(app)) return problem(ERROR_BAD_ARGUMENTS, app, u"the application does not exist");
  if (!lies_below(app, install_dir)) {
    return problem(ERROR_BAD_PATHNAME, app, u"the application lies outside the install directory " + install_dir);
  }
  return expanding_application(install_dir, app_name);
}

// The staged entry's target named relative to the install directory, as the
// kit's staging names it: the walk joins every name to the install
// directory the same way, so the relative part starts at the same unit.
Path relative_target(const Path& install_dir, const Path& staged) {
  const std::size_t start = join_path(install_dir, u"x").size() - 1;
  Path relative = staged.substr(std::min(start, staged.size()));
  const std::size_t name_at = relative.find_last_of(u"\\/") + 1;  // npos + 1 is 0
  relative.erase(name_at, kStagingPrefix.size());
  return relative;
}

// The target opened for writing as the updater's release wait opens it: a
// sharing violation only makes the updater wait (the target is in use); any
// other failure stops its run there with status 1, after part of the
// update is installed (ERROR_ACCESS_DENIED: a target the updater may not
// write, such as a read-only file).
std::optional<StagingProblem> writable_target(const StagePlace& place, const Path& staged) {
  auto target = to_platform_path(place.target);
  if (!target.ok()) return std::nullopt;  // the run's own conversion says the same
  const UniqueFile probe(CreateFileW(target->c_str(), GENERIC_WRITE, kShareAll, OPEN_EXISTING, 0));
  if (probe.valid()) return std::nullopt;
  const DWORD code = GetLastError();
  if (code == ERROR_SHARING_VIOLATION) return std::nullopt;
  return problem(code, staged,
                 u"its target " + place.target + u" cannot be opened for writing (the run stops at it): " +
                     rendered(Error::os(code)));
}

// Whether the staged entry is a directory, links followed: its directory's
// listing tells for an entry that is no reparse point (the walk found it
// there under that name), a probe for the rest.
bool staged_directory(const Path& staged, WayCache& ways) {
  if (auto converted = to_platform_path(staged); converted.ok()) {
    const Entry* listed = listed_entry(ways, *converted);
    if (listed != nullptr && (listed->attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
      return (listed->attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    }
  }
  auto m = probe_metadata(staged);
  return m.ok() && (m->attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

std::optional<StagingProblem> check_staged_entry(const Path& install_dir, const Path& staged, WayCache& ways) {
  const std::u16string_view name = file_name(staged).value_or(u"");
  if (name.size() == kStagingPrefix.size()) {
    return problem(ERROR_INVALID_NAME, staged,
                   u"a file named just " + to_utf16(kStagingPrefix) + u" has no target (the run stops at it)");
  }
  if (staged_directory(staged, ways)) {
    return problem(ERROR_DIRECTORY_NOT_SUPPORTED, staged,
                   u"a staged directory (only files can be staged; the run stops at it)");
  }
  const Path target = target_of(staged);
  auto place = stage_place(install_dir, relative_target(install_dir, staged), &ways);
  if (place.ok()) return writable_target(*place, staged);
  const DWORD code = error_code(place.error());
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return problem(ERROR_FILE_NOT_FOUND, staged,
                     u"staged, but its target " + target + u" does not exist (the run stops at it)");
    case ERROR_DIRECTORY_NOT_SUPPORTED:
      return problem(code, staged, u"its target " + target + u" is a directory (the run stops at it)");
    case ERROR_BUSY:
      return problem(code, staged,
                     u"a staged " + Path(kUpdaterName) + u" (the updater cannot replace its own file; ship it as " +
                         Path(kNextUpdaterName) + u")");
    case ERROR_INVALID_NAME:
      if (names_device(relative_target(install_dir, staged))) {
        return problem(code, staged,
                       u"its target " + target +
                           u" names a device, which Windows opens instead of a file "
                           u"(the run stops at it)");
      }
      return problem(code, staged, u"its target " + target + u" has a staged name itself");
    default:
      return problem(code, staged, u"its target " + target + u" cannot be examined: " + rendered(place.error()));
  }
}

// What the run itself would meet: the staged entries (in `staged`).
std::optional<StagingProblem> check_run(const Path& install_dir, std::u16string_view app_name,
                                        std::vector<Path>& staged) {
  auto failure = find_staged_files(install_dir, staged);
  if (app_name.empty()) {
    // Without an application name the run installs nothing.
    if (staged.empty()) return std::nullopt;
    return problem(ERROR_NOT_SUPPORTED, install_dir,
                   u"warning: staged files but no application name (the updater would install none of them)");
  }
  if (failure) {
    return problem(error_code(failure->error), failure->directory,
                   u"cannot be listed (the run would stop before installing anything): " + rendered(failure->error));
  }
  WayCache ways;
  for (const Path& file : staged) {
    if (auto p = check_staged_entry(install_dir, file, ways)) return p;
  }
  return std::nullopt;
}

// A target the watcher deletes, opened for writing as the check opens a
// staged file's target: a file that may not be written (read-only) cannot
// be deleted either, and the update would end half done.
std::optional<StagingProblem> deletable_target(const Path& target) {
  auto path = to_platform_path(target);
  if (!path.ok()) return std::nullopt;
  const UniqueFile probe(CreateFileW(path->c_str(), GENERIC_WRITE,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING, 0));
  if (probe.valid()) return std::nullopt;
  const DWORD code = GetLastError();
  if (code == ERROR_SHARING_VIOLATION) return std::nullopt;  // the watcher waits for it
  return problem(code, target,
                 u"recorded as dropped, but it cannot be opened for writing (the watcher could not delete it): " +
                     rendered(Error::os(code)));
}

std::optional<StagingProblem> check_new_file(const Path& install_dir, const PendingRecord& record) {
  const Path target = below(install_dir, record.target);
  auto place = new_file_place(install_dir, record.target);
  if (place.ok()) {
    auto data = to_platform_path(below(install_dir, record.data));
    if (!data.ok()) return std::nullopt;
    WIN32_FIND_DATAW found{};
    const UniqueFind content(FindFirstFileW(data->c_str(), &found));
    if (content.valid()) return std::nullopt;
    const DWORD code = GetLastError() == ERROR_PATH_NOT_FOUND ? ERROR_FILE_NOT_FOUND : GetLastError();
    return problem(code, target,
                   u"a new file whose content in the kit's folder cannot be found (the watcher would refuse the "
                   u"update): " +
                       rendered(Error::os(code)));
  }
  const DWORD code = error_code(place.error());
  switch (code) {
    case ERROR_FILE_EXISTS:
      return problem(code, target,
                     u"a new file, but its target exists already (the watcher would refuse the update; stage a "
                     u"replacement instead)");
    case ERROR_DIRECTORY_NOT_SUPPORTED:
      return problem(code, target, u"a new file, but a directory has its name (the watcher would refuse the update)");
    case ERROR_PATH_NOT_FOUND:
      return problem(code, target,
                     u"a new file, but its directory does not exist (the application creates directories itself)");
    default:
      return problem(code, target, u"a new file that cannot be placed: " + rendered(place.error()));
  }
}

std::optional<StagingProblem> check_dropped_file(const Path& install_dir, const PendingRecord& record,
                                                 const std::vector<Path>& staged) {
  const Path target = below(install_dir, record.target);
  bool exists = false;
  auto place = removal_place(install_dir, record.target, exists);
  if (place.ok() && !exists) return std::nullopt;  // gone already: nothing to drop
  if (place.ok()) {
    for (const Path& file : staged) {
      if (equal_ignoring_ascii_case(relative_target(install_dir, file), record.target)) {
        return problem(ERROR_ALREADY_EXISTS, target,
                       u"recorded as dropped, and staged as a replacement in " + file + u" (only one of them can be)");
      }
    }
    return deletable_target(place->target);
  }
  const DWORD code = error_code(place.error());
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return std::nullopt;  // gone already: nothing to drop
    case ERROR_DIRECTORY_NOT_SUPPORTED:
      return problem(code, target, u"recorded as dropped, but it is a directory (only files are dropped)");
    default:
      return problem(code, target, u"recorded as dropped, but it cannot be examined: " + rendered(place.error()));
  }
}

// What the watcher would meet once the run has succeeded: the records of
// new and dropped files, in the order it takes them in.
std::optional<StagingProblem> check_pending(const KitPaths& kit, const std::vector<Path>& staged) {
  const Path& install_dir = kit.install_dir;
  auto records = read_pending_records(kit);
  if (!records.ok()) {
    const Path folder = below(install_dir, Path(kKitFolder) + u"\\pending");
    if (records.error().has_code(ERROR_INVALID_DATA)) {
      return problem(ERROR_INVALID_DATA, folder,
                     u"a record of a new or dropped file is torn or not the kit's (discard the staged files)");
    }
    return problem(error_code(records.error()), folder,
                   u"the records of new and dropped files cannot be read: " + rendered(records.error()));
  }
  for (const PendingRecord& record : *records) {
    auto p = record.kind == PendingKind::add ? check_new_file(install_dir, record)
                                             : check_dropped_file(install_dir, record, staged);
    if (p) return p;
  }
  return std::nullopt;
}

}  // namespace

std::optional<StagingProblem> expanding_application(const Path& install_dir, std::u16string_view app_name) {
  const Path app = join_path(install_dir, app_name.empty() ? kDefaultAppName : app_name);
  // The install directory is a full path already, so the resolved name
  // holds a % only where this one does: any other name asks Windows
  // nothing more.
  if (app.find(u'%') == Path::npos) return std::nullopt;
  auto expanding = is_expanding_batch_script(app);
  if (!expanding.ok() || !*expanding) return std::nullopt;
  return problem(ERROR_INVALID_NAME, app,
                 u"a batch script whose path holds a %: cmd.exe would expand the %...% in its name, so the updater "
                 u"and the watcher never start it");
}

std::optional<StagingProblem> find_staging_problem(const KitPaths& kit, std::u16string_view app_name,
                                                   std::vector<Path>* staged_files) {
  const Path& install_dir = kit.install_dir;
  // The run looks for the application before it walks.
  if (auto p = check_application(install_dir, app_name)) return p;
  std::vector<Path> own;
  std::vector<Path>& staged = staged_files != nullptr ? *staged_files : own;
  if (auto p = check_run(install_dir, app_name, staged)) return p;
  if (auto p = check_pending(kit, staged)) return p;
  // The watcher looks at the new updater once the run has ended.
  if (auto next = next_updater_defect(install_dir)) {
    return problem(next->code, next->path,
                   to_utf16(next->why) + u" (the watcher would leave it and keep the old updater)");
  }
  return std::nullopt;
}

namespace kit {

DWORD check_staged(const char16_t* install_dir, const char16_t* app_name, char16_t* problem, std::size_t problem_size) {
  if (problem == nullptr && problem_size != 0) return ERROR_INVALID_PARAMETER;
  if (problem_size != 0) problem[0] = u'\0';
  auto dir = install_directory(install_dir);
  if (!dir.ok()) return error_code(dir.error());
  auto app = application_name(app_name);
  if (!app.ok()) return error_code(app.error());
  auto kit = kit_paths(*dir);
  if (!kit.ok()) return error_code(kit.error());
  std::optional<StagingProblem> found;
  if (const DWORD busy = busy_while_watched(*kit)) {
    found =
        StagingProblem{busy, *dir + u": a watched update of it runs (what is staged is that update's until it ends)"};
  } else {
    found = find_staging_problem(*kit, *app);
  }
  if (!found) return 0;
  if (problem_size != 0) {
    const std::size_t n = std::min(found->line.size(), problem_size - 1);
    std::copy_n(found->line.data(), n, problem);
    problem[n] = u'\0';
  }
  return found->code;
}

}  // namespace kit
