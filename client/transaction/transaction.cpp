// After the updater: the judge, the decision, the completion, the rollback
// and the recovery of a watched update.
#include "client/transaction/transaction.h"

#include <string>

#include "client/base/arguments.h"
#include "client/store/durable_file.h"
#include "client/files/directory_names.h"
#include "client/files/file_moves.h"
#include "client/files/fingerprint.h"
#include "client/store/install_lock.h"
#include "client/store/kit_folder.h"
#include "client/store/reserve.h"
#include "client/platform/platform.h"
#include "client/log/log_lines.h"
#include "core/errors.h"
#include "core/paths.h"
#include "core/text.h"

using namespace win;

namespace {

// The log's lines: one for the outcome, one per file put back or taken
// back, one per problem.
constexpr std::string_view kDoneLine = "update done: the new version is installed";
constexpr std::string_view kRolledBackLine = "update rolled back: the old version is back, the new one still staged";
constexpr std::string_view kNotStartedLine = "update not started: nothing changed";
constexpr std::string_view kIncompleteLine = "update not finished (a recovery goes on with it): ";
constexpr std::string_view kRecoveredPrefix = "recovered a stopped update: ";
constexpr std::string_view kPutBack = "put back ";
constexpr std::string_view kTookBack = "took back ";
constexpr std::string_view kLeftAlone = "left alone (changed by something else): ";
constexpr std::string_view kStagedGone = "staged file gone (its target stays old): ";

// Where an entry's files are, in platform form.
struct EntryFiles {
  Path target;
  Path incoming;
  Path kept;
};

Result<EntryFiles> files_of(const Path& install_dir, const JournalEntry& e) {
  EntryFiles f;
  for (auto [relative, out] : {std::pair{&e.target, &f.target}, {&e.incoming, &f.incoming}, {&e.kept, &f.kept}}) {
    if (relative->empty()) continue;
    auto path = to_platform_path(below(install_dir, *relative));
    if (!path.ok()) return path.error();
    *out = std::move(path.value());
  }
  return f;
}

void log_line(HANDLE log, std::string_view line) {
  if (log != nullptr && log != INVALID_HANDLE_VALUE) append_line(log, line);
}

std::string shown(const Path& install_dir, const Path& relative) { return to_utf8_lossy(below(install_dir, relative)); }

// What is at a path, as far as the judge needs it.
struct Seen {
  bool unreadable = false;
  std::optional<Fingerprint> print;
};

Seen look(const Path& path, VolumeSerials& serials) {
  if (path.empty()) return Seen{};
  auto print = fingerprint_of(path, serials);
  if (!print.ok()) return Seen{true, std::nullopt};
  return Seen{false, *print};
}

// The judge's looks: a name that its directory's listing does not hold is
// not looked up (after an update every staged name is gone), the others
// are opened for their fingerprints.
struct Looks {
  VolumeSerials serials;
  DirectoryNames names;

  Seen at(const Path& path) {
    if (path.empty() || names.absent(path)) return Seen{};
    return look(path, serials);
  }
};

bool is(const Seen& seen, const Fingerprint& recorded, bool copied) {
  return seen.print && same_file(*seen.print, recorded, copied);
}

// The kept file is looked at only where the state depends on it: a target
// missing while its staged file is there.
FileState judge_replace(const JournalEntry& e, const EntryFiles& files, const Seen& target, Looks& looks) {
  const Seen staged = looks.at(files.incoming);
  if (staged.unreadable) return FileState::unknown;
  const bool old = is(target, e.old, e.copied) || is(target, e.kept_print, e.copied);
  if (staged.print) {
    if (!is(staged, e.fresh, e.copied)) return FileState::foreign;
    if (target.print) return old ? FileState::old : FileState::foreign;
    const Seen kept = looks.at(files.kept);
    if (kept.unreadable) return FileState::unknown;
    return is(kept, e.kept_print, e.copied) ? FileState::half_back : FileState::foreign;
  }
  if (!target.print) return FileState::foreign;
  if (is(target, e.fresh, e.copied)) return FileState::replaced;
  return old ? FileState::staged_lost : FileState::changed;
}

// Only the kit moves a new file's content: where it is tells the state.
FileState judge_add(const EntryFiles& files, const Seen& target, Looks& looks) {
  const Seen data = looks.at(files.incoming);
  if (data.unreadable) return FileState::unknown;
  if (data.print) return target.print ? FileState::foreign : FileState::waiting;
  return target.print ? FileState::placed : FileState::foreign;
}

FileState judge_drop(const JournalEntry& e, const Seen& target) {
  if (!target.print) return FileState::placed;
  const bool old = is(target, e.old, e.copied) || is(target, e.kept_print, e.copied);
  return old ? FileState::waiting : FileState::foreign;
}

FileState judge_entry(const Path& install_dir, const JournalEntry& e, Looks& looks) {
  auto files = files_of(install_dir, e);
  if (!files.ok()) return FileState::unknown;
  const Seen target = looks.at(files->target);
  if (target.unreadable) return FileState::unknown;
  switch (e.kind) {
    case EntryKind::replace:
      return judge_replace(e, *files, target, looks);
    case EntryKind::add:
      return judge_add(*files, target, looks);
    case EntryKind::drop:
      return judge_drop(e, target);
  }
  return FileState::unknown;
}

// What finishing met: the first failure that leaves work for a recovery,
// the first problem of a file left alone, the files put back.
struct Finishing {
  HANDLE log;
  const Path& install_dir;
  std::optional<std::pair<Path, DWORD>> failure;
  std::optional<std::pair<Path, DWORD>> problem;
  DWORD put_back = 0;
  VolumeSerials serials;  // of the kept files looked at again

  void failed(const Path& relative, const Error& error) {
    if (!failure) failure = std::pair{below(install_dir, relative), error_code(error)};
  }
  void left_alone(const Path& relative, DWORD code, std::string_view line = kLeftAlone) {
    log_line(log, std::string(line) + shown(install_dir, relative));
    if (!problem) problem = std::pair{below(install_dir, relative), code};
  }

  Outcome outcome(OutcomeResult whole) const {
    Outcome o;
    o.result = failure ? OutcomeResult::incomplete : whole;
    if (failure) {
      o.problem_path = failure->first;
      o.problem_code = failure->second;
    } else if (problem) {
      o.problem_path = problem->first;
      o.problem_code = problem->second;
    }
    o.put_back = put_back;
    return o;
  }
};

// A failed call on a file (the journal stays, a recovery tries again);
// true when it went.
bool went(Finishing& f, const Path& relative, const Status& step) {
  if (step.ok()) return true;
  f.failed(relative, step.error());
  return false;
}

void complete_entry(Finishing& f, const JournalEntry& e, FileState state) {
  if (e.kind == EntryKind::replace) return;  // the updater's part, done
  auto files = files_of(f.install_dir, e);
  if (!files.ok()) return f.failed(e.target, files.error());
  if (state == FileState::unknown) return f.failed(e.target, Error::os(ERROR_INVALID_DATA));
  if (state == FileState::foreign) return f.left_alone(e.target, ERROR_FILE_EXISTS);
  if (state != FileState::waiting) return;
  if (e.kind == EntryKind::add) {
    went(f, e.target, move_waiting(files->incoming, files->target, 0));
  } else {
    went(f, e.target, delete_waiting(files->target));
  }
}

// The kept files of every entry; what stays is garbage that the next keep
// or recovery clears.
void delete_kept(const Path& install_dir, const Journal& journal) {
  for (const JournalEntry& e : journal.entries) {
    if (auto files = files_of(install_dir, e); files.ok() && !files->kept.empty()) DeleteFileW(files->kept.c_str());
  }
}

void roll_back_replace(Finishing& f, const JournalEntry& e, const EntryFiles& files, FileState state) {
  switch (state) {
    case FileState::replaced: {
      // The old file must still be kept before the new one leaves its name.
      const Seen kept = look(files.kept, f.serials);
      if (!is(kept, e.kept_print, e.copied)) return f.left_alone(e.target, ERROR_FILE_NOT_FOUND);
      if (!went(f, e.target, move_waiting(files.target, files.incoming, 0))) return;
      [[fallthrough]];
    }
    case FileState::half_back:
      if (!went(f, e.target, move_waiting(files.kept, files.target, MOVEFILE_REPLACE_EXISTING))) return;
      log_line(f.log, std::string(kPutBack) + shown(f.install_dir, e.target));
      ++f.put_back;
      return;
    case FileState::staged_lost:
      return f.left_alone(e.incoming, ERROR_FILE_NOT_FOUND, kStagedGone);
    case FileState::changed:
    case FileState::foreign:
      return f.left_alone(e.target, ERROR_INVALID_DATA);
    default:
      return;
  }
}

void roll_back_entry(Finishing& f, const JournalEntry& e, FileState state) {
  auto files = files_of(f.install_dir, e);
  if (!files.ok()) return f.failed(e.target, files.error());
  if (state == FileState::unknown) return f.failed(e.target, Error::os(ERROR_INVALID_DATA));
  if (e.kind == EntryKind::replace) return roll_back_replace(f, e, *files, state);
  if (state == FileState::foreign) return f.left_alone(e.target, ERROR_INVALID_DATA);
  if (state != FileState::placed) return;
  if (e.kind == EntryKind::add) {
    if (went(f, e.target, move_waiting(files->target, files->incoming, 0))) {
      log_line(f.log, std::string(kTookBack) + shown(f.install_dir, e.target));
    }
    return;
  }
  if (!is(look(files->kept, f.serials), e.kept_print, e.copied)) return f.left_alone(e.target, ERROR_FILE_NOT_FOUND);
  if (went(f, e.target, move_waiting(files->kept, files->target, 0))) {
    log_line(f.log, std::string(kPutBack) + shown(f.install_dir, e.target));
    ++f.put_back;
  }
}

std::string outcome_line(const Outcome& o) {
  std::string line = o.recovered ? std::string(kRecoveredPrefix) : std::string();
  switch (o.result) {
    case OutcomeResult::done:
      return line + std::string(kDoneLine);
    case OutcomeResult::rolled_back:
      return line + std::string(kRolledBackLine);
    case OutcomeResult::incomplete:
      break;
    case OutcomeResult::not_started:
      return line + std::string(kNotStartedLine);
  }
  return line + std::string(kIncompleteLine) + to_utf8_lossy(o.problem_path) + ": " +
         render_display(Error::os(o.problem_code));
}

// The outcome on disk and in the log, then the journal removed last
// unless work is left for a recovery.
Outcome finish(const KitPaths& kit, Outcome outcome, HANDLE log) {
  const Path& install_dir = kit.install_dir;
  if (Status written = write_outcome(kit, outcome); !written.ok() && outcome.result != OutcomeResult::incomplete) {
    // Without its outcome the update is not finished either.
    outcome.result = OutcomeResult::incomplete;
    outcome.problem_path = below(install_dir, kKitFolder);
    outcome.problem_code = error_code(written.error());
  }
  log_line(log, outcome_line(outcome));
  // A journal that stays is finished again by the next recovery, which
  // finds every file where this one left it.
  if (outcome.result != OutcomeResult::incomplete) {
    (void)remove_journal(kit);
    release_rooms(kit);
  }
  return outcome;
}

}  // namespace

Verdict judge(const Path& install_dir, const Journal& journal) {
  Verdict v;
  v.all_new = true;
  Looks looks;
  for (const JournalEntry& e : journal.entries) {
    const FileState state = judge_entry(install_dir, e, looks);
    v.states.push_back(state);
    if (e.kind == EntryKind::replace && state != FileState::replaced && state != FileState::changed) v.all_new = false;
  }
  return v;
}

bool updater_went_through(const Path& install_dir, const Journal& journal) {
  if (journal.state == JournalState::completing) return true;
  for (std::size_t i = journal.entries.size(); i-- > 0;) {
    const JournalEntry& e = journal.entries[i];
    if (e.kind != EntryKind::replace) continue;
    auto files = files_of(install_dir, e);
    if (!files.ok()) return false;
    Looks looks;
    const Seen staged = looks.at(files->incoming);
    return !staged.unreadable && !staged.print;
  }
  return true;
}

Decision decide(const Journal& journal, const Verdict& verdict, std::optional<DWORD> status) {
  if (journal.state == JournalState::completing) return Decision::complete;
  if (status && *status != 0) return Decision::roll_back;
  return verdict.all_new ? Decision::complete : Decision::roll_back;
}

Outcome complete(const KitPaths& kit, Journal& journal, const Verdict& verdict, HANDLE log, NextUpdaterStep next) {
  const Path& install_dir = kit.install_dir;
  Finishing f{log, install_dir, {}, {}, 0, {}};
  if (journal.state != JournalState::completing) {
    journal.state = JournalState::completing;
    // Made ahead by the keep step in its room; else written anew.
    if (!move_room(kit.journal_reserve, kit.journal, encode_journal(journal)).ok()) {
      release_room(kit.journal_reserve);
      if (!went(f, Path(kKitFolder), write_journal(kit, journal))) return f.outcome(OutcomeResult::done);
    }
  }
  for (std::size_t i = 0; i < journal.entries.size(); ++i) complete_entry(f, journal.entries[i], verdict.states[i]);
  if (f.failure) return f.outcome(OutcomeResult::done);
  if (next != nullptr) next(install_dir, log);
  delete_kept(install_dir, journal);
  // A record left behind would be applied again by the next update.
  for (const Path& record : journal.records) {
    auto path = to_platform_path(below(install_dir, record));
    if (!path.ok() || !went(f, record, delete_waiting(*path))) break;
  }
  return f.outcome(OutcomeResult::done);
}

Outcome roll_back(const KitPaths& kit, const Journal& journal, const Verdict& verdict, HANDLE log) {
  const Path& install_dir = kit.install_dir;
  Finishing f{log, install_dir, {}, {}, 0, {}};
  // Last in, first out: new files back to the kit folder, then the old
  // files back in place.
  for (std::size_t i = journal.entries.size(); i-- > 0;) roll_back_entry(f, journal.entries[i], verdict.states[i]);
  if (!f.failure) delete_kept(install_dir, journal);
  return f.outcome(OutcomeResult::rolled_back);
}

Outcome settle(const KitPaths& kit, Journal& journal, std::optional<DWORD> status, const UpdaterReport& report,
               HANDLE log, NextUpdaterStep next, const Outcome* first) {
  const Verdict verdict = judge(kit.install_dir, journal);
  Outcome outcome = decide(journal, verdict, status) == Decision::complete ? complete(kit, journal, verdict, log, next)
                                                                           : roll_back(kit, journal, verdict, log);
  outcome.status = status;
  outcome.recovered = !status.has_value();
  if (status && *status != 0) {
    outcome.failure_path = report.path;
    outcome.failure_code = report.code;
  } else if (!status && first != nullptr && first->status) {
    outcome.status = first->status;
    outcome.failure_path = first->failure_path;
    outcome.failure_code = first->failure_code;
  }
  return finish(kit, outcome, log);
}

Result<std::optional<Outcome>> recover(const KitPaths& kit, HANDLE log, NextUpdaterStep next) {
  if (updater_runs(kit.install_dir)) return Error::os(ERROR_BUSY);
  const char* defect = nullptr;
  auto journal = read_journal(kit, &defect);
  if (!journal.ok()) {
    if (defect != nullptr) log_refused_journal(kit, defect, log);
    return journal.error();
  }
  if (!*journal) {
    // What a keep step stopped before its journal left is garbage.
    delete_files_in(kit.kept);
    (void)delete_if_present(kit.journal_temporary);
    return std::optional<Outcome>();
  }
  // A watcher that settled as far as it could left an outcome (incomplete)
  // with what stopped the update: that first cause stays beside the fact
  // that this recovery finished it.
  auto earlier = read_outcome(kit);
  return std::optional<Outcome>(
      settle(kit, **journal, std::nullopt, UpdaterReport{}, log, next, earlier.ok() ? &*earlier : nullptr));
}

Outcome undo_keep(const KitPaths& kit, const Journal& journal, HANDLE log, bool leave_outcome) {
  Outcome outcome = roll_back(kit, journal, judge(kit.install_dir, journal), log);
  if (outcome.result == OutcomeResult::incomplete) return finish(kit, outcome, log);
  outcome.result = OutcomeResult::not_started;
  if (leave_outcome) return finish(kit, outcome, log);
  log_line(log, outcome_line(outcome));
  // Undone on purpose (a cancel): nothing to tell the application's next
  // start, so the not-started outcome that the prepare wrote goes too (an
  // earlier update's taken outcome stays the last one).
  (void)delete_if_present(kit.outcome);
  (void)remove_journal(kit);
  release_rooms(kit);
  return outcome;
}

void log_refused_journal(const KitPaths& kit, const char* defect, HANDLE log) {
  const Path journal = below(kit.install_dir, Path(kKitFolder) + u"\\journal");
  log_line(log, "refused the journal " + to_utf8_lossy(journal) + ": " + defect + " (nothing changed)");
}

void clear_stopped_keep(const KitPaths& kit) {
  const DWORD folder = GetFileAttributesW(kit.folder.c_str());
  if (folder == INVALID_FILE_ATTRIBUTES || (folder & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
      (folder & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return;
  }
  // A watcher that holds the lock may be keeping now: its files are its own.
  auto lock = take_install_lock(kit);
  if (!lock.ok()) return;
  auto journal = read_journal(kit);
  if (!journal.ok() || *journal || updater_runs(kit.install_dir)) return;
  delete_files_in(kit.kept);
  (void)delete_if_present(kit.journal_temporary);
  release_rooms(kit);
}
