// The kit's failing-call sweep: representative runs of the kit's functions
// (client/api/kit.h, the contracts of client/api/update_client.h) on the in-memory
// Windows, each run again with every one of its platform calls failing in
// turn, once, with every error code that call can give (and for ever where
// the kit tries again with another name), each checked against the oracle
// of tests/host/kit_sweep_oracle.h: the code the header documents for that
// call's role; the calling process going on (nothing exits, aborts or
// writes to its standard streams); every target with its old bytes and a
// staged file with its old or its new bytes, whole; no temporary file of
// the kit and no watcher's copy left but where the header says so; no
// handle left open; no process started but on success (the watched
// hand-over's updater, started first, ended again after a later failure);
// and a second run without the fault that succeeds. Two runs are refused with a documented
// code even without a fault (a DLL as the new updater, a job that keeps
// its processes), so that the kit's ways out of a failure are swept too: a
// case then gives its fault's code or, where the kit absorbs the fault,
// the refusal.
//
// UPDATE_SWEEP=long sweeps larger scenes with more error codes.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

#include "client/api/kit.h"
#include "client/store/pending.h"
#include "client/platform/platform.h"
#include "client/stage/target.h"
#include "tests/host/fixture.h"
#include "tests/host/kit_sweep_oracle.h"
#include "tests/host/pe_image.h"
#include "tests/host/sweep_frame.h"
#include "core/listing.h"
#include "core/paths.h"

namespace {

using kit_sweep::Expectation;
using kit_sweep::Function;
using kit_sweep::Role;
using kit_sweep::Step;
using win::DWORD;

const char16_t kApp[] = u"C:\\App";
const char16_t kSource[] = u"D:\\Downloads\\x.dat";
const char16_t kUpdaterSource[] = u"D:\\Downloads\\update.exe";
const char16_t kLibrarySource[] = u"D:\\Downloads\\update.dll";  // a DLL, no program
const char16_t kLog[] = u"C:\\Logs\\update.log";
const char16_t kNewLog[] = u"C:\\Logs\\new.log";  // not there before the hand-over
const char16_t kNextUpdater[] = u"C:\\App\\update.exe.next";
const char kCommand[] = "the kit's command";

std::u16string number(int i) { return fake::utf16(std::to_string(i)); }

// The downloaded file: more than `scale` of the pieces update_stage_file
// reads at a time (64 KiB), and its SHA-256 as the update's manifest gives it.
struct Download {
  std::string content;
  std::string sha256;
};

enum class Kind { data, program, library };

// The content: a file, a 64-bit Windows program, or a DLL of the same size
// (the in-memory Windows' PE builder, tests/host/pe_image.h).
const Download& download(int scale, Kind kind = Kind::data) {
  static std::map<std::pair<int, Kind>, Download> downloads;
  auto [it, added] = downloads.try_emplace({scale, kind});
  if (added) {
    const std::size_t size = static_cast<std::size_t>(scale) * 65536 + 4464;
    const std::string after(size - pe::image().size(), 'u');
    constexpr std::uint16_t kDll = 0x2000;  // IMAGE_FILE_DLL
    it->second.content = kind == Kind::data      ? std::string(size, 'n')
                         : kind == Kind::program ? pe::image({.after = after})
                                                 : pe::image({.characteristics = 0x22 | kDll, .after = after});
    it->second.sha256 = fake::sha256(it->second.content);
  }
  return it->second;
}

class Caller;

struct KitRun {
  const char* name;
  void (*body)(Caller&, int scale);
  std::u16string staged{};  // the staged file it gives new bytes
  // More files that a success changes (a record written, a new file taken
  // back): as in the run without a fault on success, as they were on a
  // failure.
  std::vector<std::u16string> also{};
  // Records of new and dropped files wait in the scene (update_stage_new_file,
  // update_stage_removal): a new data\new.dat and a dropped data\x.dat.
  bool pending = false;
  // The kit's folder and its pending folder may be made, and stay, on a failure.
  bool makes_kit_folder = false;
  bool discards = false;
  bool starts = false;   // starts processes when it succeeds (see expected_starts)
  bool watched = false;  // leaves the watcher's copy when it succeeds
  // The job the application runs in: none, one that lets a process leave
  // it (true), one that does not (false).
  std::optional<bool> job{};
  // The documented code with which the run without a fault is refused
  // (0: it succeeds); a fault that the kit absorbs gives it as well.
  DWORD refused = 0;
  // The code of the run again on the scene that its success left: a
  // removal that took back a new file finds nothing left to take back.
  DWORD after_success = 0;
};

// One install directory for every run: targets with older staged files, a
// target known by its short name too, a temporary file a crash left, a
// directory link the walk follows, a staged file that is a link to a file
// outside, an older new updater, ended watchers' copies, a log and the
// downloads.
void set_scene(const KitRun& run, int scale) {
  forget_install_lock_names();
  fake::reset();
  fake::Tree tree = {u"update.exe=the updater",
                     u"update-stage.exe=" + fake::utf16(kCommand),
                     u"mirn.exe=app 1",
                     u"_new_mirn.exe=app 2",
                     u"bin\\core.dll=old core",
                     u"bin\\_new_core.dll=core staged before",
                     u"bin\\_stage_00000000000000ab.tmp=left by a crash",
                     u"bin\\long name library.dll=old library",
                     u"data\\x.dat=old x",
                     u"linked->C:\\Outside",
                     u"link.dll=old link",
                     u"_new_link.dll~>C:\\Outside\\plain.dll"};
  for (int i = 0; i < scale; ++i) {
    tree.push_back(u"plugins\\p" + number(i) + u".dll=old p");
    tree.push_back(u"plugins\\_new_p" + number(i) + u".dll=new p");
    tree.push_back(u"update-watch-00000000000000a" + number(i) + u".exe=an ended watcher's copy");
  }
  fake::make_tree(kApp, tree);
  fake::set_short_name(u"C:\\App\\bin\\long name library.dll", u"LONGNA~1.DLL");
  fake::make_file(kNextUpdater, pe::image({.after = "an older new updater"}));
  fake::make_tree(u"C:\\Outside", {u"plain.dll=outside"});
  fake::make_file(kLog, "earlier run\n");
  fake::make_file(kSource, download(scale).content);
  fake::make_file(kUpdaterSource, download(scale, Kind::program).content);
  fake::make_file(kLibrarySource, download(scale, Kind::library).content);
  if (run.pending) {
    const PendingRecord added = pending_record(u"data\\new.dat", PendingKind::add);
    const PendingRecord dropped = pending_record(u"data\\x.dat", PendingKind::drop);
    EXPECT_TRUE(ensure_pending_folder(kit_of(kApp)).ok());
    fake::make_file(std::u16string(kApp) + u"\\" + added.data, "new data, staged before");
    EXPECT_TRUE(write_pending_record(kApp, added).ok());
    EXPECT_TRUE(write_pending_record(kApp, dropped).ok());
  }
  fake::set_job(run.job);
  if (run.watched) {
    // The updater that the watched hand-over starts waits at the target it
    // holds: it runs until it is ended.
    fake::on_process_start([](const fake::ProcessRequest& r) {
      if (r.application && equal_ignoring_ascii_case(file_name(*r.application).value_or(u""), u"update.exe")) {
        fake::keep_running();
      }
    });
  }
  fake::clear_log();
}

// A record's or a new file's content's path in the pending folder.
std::u16string in_pending(std::u16string_view target, PendingKind kind, bool content = false) {
  const PendingRecord r = pending_record(target, kind);
  return std::u16string(kApp) + u"\\" + (content ? r.data : r.record);
}

// Thrown out of a run when the kit ended the process or waited for ever.
struct Stopped {};

// The application that calls the kit: every call of a kit function is a
// step, with its calls of the log and its code.
class Caller {
 public:
  explicit Caller(std::string when) : when_(std::move(when)) {}

  template <class Body>
  DWORD call(Function function, Body&& body) {
    Step step{function, fake::log().size()};
    try {
      if constexpr (std::is_void_v<decltype(body())>) {
        body();
      } else {
        step.code = body();
      }
    } catch (const fake::ProcessExit& exit) {
      stopped = std::string(exit.aborted ? "aborted" : "exited") + " with " + std::to_string(exit.status);
    } catch (const fake::Hang& hang) {
      stopped = hang.what();
    }
    step.end = fake::log().size();
    steps.push_back(step);
    if (!stopped.empty()) throw Stopped{};
    return step.code;
  }

  // The first code other than 0 of its steps.
  DWORD code() const {
    for (const Step& s : steps) {
      if (s.code != 0) return s.code;
    }
    return 0;
  }

  const std::string& when() const { return when_; }

  std::vector<Step> steps;
  std::string stopped;           // how the kit ended the process or hung
  std::optional<DWORD> removed;  // what update_discard_staged counted
  std::u16string problem;        // what update_check_staged wrote

 private:
  std::string when_;
};

const unsigned char* bytes(const std::string& digest) { return reinterpret_cast<const unsigned char*>(digest.data()); }

void stage_from_file(Caller& c, int scale) {
  const std::string& digest = download(scale).sha256;
  c.call(Function::stage_file, [&] { return kit::stage_file(kApp, u"data\\x.dat", kSource, bytes(digest)); });
}

void stage_new_updater(Caller& c, int scale) {
  const std::string& digest = download(scale, Kind::program).sha256;
  c.call(Function::stage_updater, [&] { return kit::stage_updater(kApp, kUpdaterSource, bytes(digest)); });
}

// With the DLL's own digest: the hash passes, the program's check does not.
void stage_library_as_updater(Caller& c, int scale) {
  const std::string& digest = download(scale, Kind::library).sha256;
  c.call(Function::stage_updater, [&] { return kit::stage_updater(kApp, kLibrarySource, bytes(digest)); });
}

// Begins a stage, with a hash or without; null when it failed.
update_stage* begin(Caller& c, bool hashed = true, const char16_t* target = u"bin\\core.dll") {
  update_stage* stage = reinterpret_cast<update_stage*>(&c);  // something else than null
  const DWORD code =
      hashed ? c.call(Function::stage_begin, [&] { return kit::stage_begin(kApp, target, &stage); })
             : c.call(Function::stage_begin_unhashed, [&] { return kit::stage_begin_unhashed(kApp, target, &stage); });
  if (code != 0) {
    EXPECT_EQ(stage, nullptr) << c.when() << ": a failed begin leaves a stage";
    return nullptr;
  }
  return stage;
}

DWORD write(Caller& c, update_stage* stage, const std::string& piece) {
  return c.call(Function::stage_write, [&] { return kit::stage_write(stage, piece.data(), piece.size()); });
}

// Written piece by piece as it arrives, and committed even after a failed
// write, which the commit then reports again: with the digest, or without
// a hash and with NULL.
void write_and_commit(Caller& c, update_stage* stage, int scale, bool hashed) {
  std::vector<std::string> pieces;
  for (int i = 0; i < 3 * scale; ++i) pieces.push_back("version 2, piece " + std::to_string(i) + "\n");
  std::string content;
  for (const std::string& piece : pieces) content += piece;
  const std::string digest = fake::sha256(content);
  DWORD failed = 0;
  for (std::size_t i = 0; i < pieces.size() && failed == 0; ++i) failed = write(c, stage, pieces[i]);
  if (failed != 0) {
    EXPECT_EQ(write(c, stage, "more"), failed) << c.when() << ": a later write";
  }
  const DWORD committed =
      c.call(Function::stage_commit, [&] { return kit::stage_commit(stage, hashed ? bytes(digest) : nullptr); });
  if (failed != 0) {
    EXPECT_EQ(committed, failed) << c.when() << ": the commit after a failed write";
  }
}

void begin_write_commit(Caller& c, int scale) {
  if (update_stage* stage = begin(c)) write_and_commit(c, stage, scale, true);
}

void begin_unhashed_by_short_name(Caller& c, int scale) {
  if (update_stage* stage = begin(c, false, u"bin\\LONGNA~1.DLL")) write_and_commit(c, stage, scale, false);
}

void begin_write_abort(Caller& c, int) {
  update_stage* stage = begin(c);
  if (stage == nullptr) return;
  write(c, stage, "half a core");
  c.call(Function::stage_abort, [&] { kit::stage_abort(stage); });
}

void stage_new_file(Caller& c, int scale, const char16_t* target) {
  const std::string& digest = download(scale).sha256;
  c.call(Function::stage_new_file, [&] { return kit::stage_new_file(kApp, target, kSource, bytes(digest)); });
}

void stage_new_grammar(Caller& c, int scale) { stage_new_file(c, scale, u"bin\\grammar.dll"); }
void stage_new_data_again(Caller& c, int scale) { stage_new_file(c, scale, u"data\\new.dat"); }

// By its short name: the record names the long one.
void remove_library(Caller& c, int) {
  c.call(Function::stage_removal, [] { return kit::stage_removal(kApp, u"bin\\LONGNA~1.DLL"); });
}

void remove_new_data(Caller& c, int) {
  c.call(Function::stage_removal, [] { return kit::stage_removal(kApp, u"data\\new.dat"); });
}

void discard(Caller& c, int) {
  DWORD removed = 12345;
  c.call(Function::discard_staged, [&] { return kit::discard_staged(kApp, &removed); });
  c.removed = removed;
}

void check(Caller& c, int) {
  char16_t problem[512];
  std::fill(std::begin(problem), std::end(problem), u'x');
  c.call(Function::check_staged, [&] { return kit::check_staged(kApp, u"mirn.exe", problem, std::size(problem)); });
  const auto end = std::find(std::begin(problem), std::end(problem), u'\0');
  EXPECT_NE(end, std::end(problem)) << c.when() << ": the problem is not NUL-terminated";
  c.problem.assign(std::begin(problem), end);
}

void hand_over(Caller& c, int) {
  c.call(Function::hand_over, [] { return kit::hand_over(kApp, u"mirn.exe", nullptr); });
}

void hand_over_with_log(Caller& c, int) {
  c.call(Function::hand_over, [] { return kit::hand_over(kApp, u"mirn.exe", kLog); });
}

void hand_over_with_new_log(Caller& c, int) {
  c.call(Function::hand_over, [] { return kit::hand_over(kApp, u"mirn.exe", kNewLog); });
}

void hand_over_watched(Caller& c, int) {
  c.call(Function::hand_over_watched, [] { return kit::hand_over_watched(kApp, u"mirn.exe", kLog); });
}

// Runs that succeed, and two that are refused with a documented code, whose
// failure paths (the temporary file deleted, the log closed, the copy
// deleted) are swept as well.
std::vector<KitRun> representative_runs() {
  return {
      {.name = "staging from a file on another volume",
       .body = stage_from_file,
       .staged = u"C:\\App\\data\\_new_x.dat"},
      {.name = "staging a new updater over an older one", .body = stage_new_updater, .staged = kNextUpdater},
      {.name = "staging a DLL as the new updater (refused)",
       .body = stage_library_as_updater,
       .staged = kNextUpdater,
       .refused = win::ERROR_BAD_EXE_FORMAT},
      {.name = "begin, writes and commit over an older staged file",
       .body = begin_write_commit,
       .staged = u"C:\\App\\bin\\_new_core.dll"},
      {.name = "begin without a hash by a short name, writes and commit",
       .body = begin_unhashed_by_short_name,
       .staged = u"C:\\App\\bin\\_new_long name library.dll"},
      {.name = "begin, write and abort", .body = begin_write_abort},
      {.name = "staging a new file in a subdirectory, the kit's folder made",
       .body = stage_new_grammar,
       .staged = in_pending(u"bin\\grammar.dll", PendingKind::add, true),
       .also = {in_pending(u"bin\\grammar.dll", PendingKind::add)},
       .makes_kit_folder = true},
      {.name = "staging a new file again over its earlier content",
       .body = stage_new_data_again,
       .staged = in_pending(u"data\\new.dat", PendingKind::add, true),
       .pending = true},
      {.name = "recording the removal of a file by its short name, the kit's folder made",
       .body = remove_library,
       .staged = in_pending(u"bin\\long name library.dll", PendingKind::drop),
       .makes_kit_folder = true},
      {.name = "a removal that takes back a new file",
       .body = remove_new_data,
       .staged = in_pending(u"data\\new.dat", PendingKind::add),
       .also = {in_pending(u"data\\new.dat", PendingKind::add, true)},
       .pending = true,
       .after_success = win::ERROR_FILE_NOT_FOUND},
      {.name = "the check with new and dropped files recorded", .body = check, .pending = true},
      {.name = "discarding with new and dropped files recorded", .body = discard, .pending = true, .discards = true},
      {.name = "discarding", .body = discard, .discards = true},
      {.name = "the check", .body = check},
      {.name = "a hand-over without a log", .body = hand_over, .starts = true},
      {.name = "a hand-over with a log", .body = hand_over_with_log, .starts = true},
      {.name = "a hand-over from a job, with a new log", .body = hand_over_with_new_log, .starts = true, .job = true},
      {.name = "a watched hand-over's start from a job",
       .body = hand_over_watched,
       .starts = true,
       .watched = true,
       .job = true},
      {.name = "a watched hand-over's start with new and dropped files recorded",
       .body = hand_over_watched,
       .pending = true,
       .starts = true,
       .watched = true,
       .job = true},
      {.name = "a watched hand-over from a job that keeps its processes (refused)",
       .body = hand_over_watched,
       .starts = true,
       .watched = true,
       .job = false,
       .refused = win::ERROR_PROCESS_IN_JOB},
  };
}

// The C: volume (D: holds only the download, which is only read), entry by
// entry: the path and the rest of its line ("=content", "\" for a
// directory, "->target" for a link). A long content is its start, its size
// and its hash, which tell it apart as well.
using Snapshot = std::map<std::u16string, std::u16string>;

Snapshot snapshot() {
  constexpr std::size_t kLong = 200;
  Snapshot s;
  for (const std::u16string& line : fake::read_tree(u"C:\\")) {
    const std::u16string_view head = std::u16string_view(line).substr(0, line.find(u'='));
    std::size_t cut = std::min({head.find(u"->"), head.find(u"~>"), line.find(u'=')});
    if (cut == std::u16string::npos && line.ends_with(u'\\')) cut = line.size() - 1;
    if (cut == std::u16string::npos) cut = line.size();
    std::u16string rest = line.substr(cut);
    if (rest.size() > kLong) {
      rest = rest.substr(0, 20) + u"... (" + number(static_cast<int>(rest.size() - 1)) + u" units, hash " +
             fake::utf16(std::to_string(std::hash<std::u16string>{}(rest))) + u")";
    }
    s[u"C:\\" + line.substr(0, cut)] = std::move(rest);
  }
  return s;
}

std::u16string_view name_of(std::u16string_view path) { return file_name(path).value_or(u""); }

bool is_fresh_name(std::u16string_view name) { return is_temporary_name(name) || is_watcher_name(name); }

// The kit's files of a fresh random name that were not there before, with
// the number as "*": the runs draw other numbers.
Snapshot normalized(const Snapshot& s, const Snapshot& before) {
  Snapshot out;
  for (const auto& [path, rest] : s) {
    std::u16string key = path;
    const std::u16string_view name = name_of(path);
    if (before.count(path) == 0 && is_fresh_name(name)) {
      const std::size_t digits = path.size() - name.size() + (is_temporary_name(name) ? 7 : 13);
      key.replace(digits, 16, u"*");
    }
    while (out.count(key) != 0) key += u"#";
    out[key] = rest;
  }
  return out;
}

std::string text(const Snapshot& s) {
  std::string out;
  for (const auto& [path, rest] : s) out += fake::utf8(path + rest).substr(0, 120) + "\n";
  return out;
}

// A staged or temporary file of the kit or the new updater, which a
// discard deletes.
bool is_discarded(const std::u16string& path, const std::u16string& rest) {
  const std::u16string_view name = name_of(path);
  return !rest.ends_with(u'\\') && path.starts_with(std::u16string(kApp) + u"\\") &&
         (has_staging_prefix(name) || is_temporary_name(name) || path == kNextUpdater ||
          path.starts_with(std::u16string(kApp) + u"\\_update_kit\\pending\\"));
}

bool is_watcher_copy(const std::u16string& path) {
  return parent_path(path) == std::u16string(kApp) && is_watcher_name(name_of(path));
}

// The kit's folder as the install lock's place, or that lock (empty).
bool is_kit_lock(const std::u16string& path, const std::u16string& rest) {
  const std::u16string folder = std::u16string(kApp) + u"\\_update_kit";
  return (path == folder && rest == u"\\") || (path == folder + u"\\lock" && rest.empty());
}

// The watched hand-over's outcome and the room it takes for the update's end.
bool is_outcome_made(const std::u16string& path) {
  const std::u16string folder = std::u16string(kApp) + u"\\_update_kit\\";
  return path == folder + u"outcome" || path == folder + u"outcome.reserve" || path == folder + u"window.reserve";
}

// What the files show after a run with `code`: every file as it was but
// the run's staged file (new on success, old on failure), the discarded
// files (gone, or passed over where the oracle allows), the ended
// watchers' copies (gone, or kept where the oracle allows), the watcher's
// new copy (one on success; on a failure one where the oracle allows), a
// temporary file of the kit (none, or one where the oracle allows), a log
// the hand-over created (empty, after a success or where the oracle
// allows), and the install lock of a watched hand-over (after a success,
// or where the oracle allows).
void check_files(const KitRun& run, const Snapshot& before, const Snapshot& after, const Snapshot& reference,
                 const Expectation& expected, DWORD code, std::optional<DWORD> removed, const std::string& when) {
  const bool failed = code != 0;
  std::map<std::u16string, std::u16string> all = before;
  all.insert(after.begin(), after.end());
  std::size_t gone = 0;
  std::size_t copies = 0;
  std::size_t temporaries = 0;
  for (const auto& [path, any] : all) {
    const auto b = before.find(path);
    const auto a = after.find(path);
    const std::optional<std::u16string> was = b == before.end() ? std::nullopt : std::optional(b->second);
    const std::optional<std::u16string> is = a == after.end() ? std::nullopt : std::optional(a->second);
    const std::string what = when + ": " + fake::utf8(path);
    if (path == run.staged || std::find(run.also.begin(), run.also.end(), path) != run.also.end()) {
      const auto r = reference.find(path);
      const std::optional<std::u16string> fresh = r == reference.end() ? std::nullopt : std::optional(r->second);
      // A new file's content that could not be taken back stays as it was.
      const bool content_stays = expected.content_may_stay && path.ends_with(u".file") && is == was;
      if (!failed && !content_stays) {
        EXPECT_EQ(is, fresh) << what << " is not as a success leaves it";
      } else {
        EXPECT_EQ(is, was) << what << " is not as it was";
      }
    } else if (run.makes_kit_folder && !was && is == u"\\" &&
               (path == std::u16string(kApp) + u"\\_update_kit" ||
                path == std::u16string(kApp) + u"\\_update_kit\\pending")) {
      EXPECT_TRUE(failed || after == reference) << what << " was made";
    } else if (run.discards && was && is_discarded(path, *was)) {
      if (!is) {
        ++gone;
        continue;
      }
      EXPECT_EQ(*is, *was) << what << " changed";
      const bool may_stay = expected.may_stay && (path == *expected.may_stay || path.starts_with(*expected.may_stay));
      EXPECT_TRUE(may_stay || (failed && !expected.may_stay)) << what << " stayed";
    } else if (run.watched && is_watcher_copy(path) && !was) {
      ++copies;
      EXPECT_EQ(is, u"=" + fake::utf16(kCommand)) << what << " is not the command";
    } else if (run.watched && is_watcher_copy(path)) {
      EXPECT_TRUE(!is || expected.stale_copy_may_stay || failed) << what << ", an ended watcher's copy, stayed";
      if (is) {
        EXPECT_EQ(*is, *was) << what << " changed";
      }
    } else if (is_temporary_name(name_of(path)) && !was) {
      ++temporaries;
      EXPECT_TRUE(expected.temporary_may_stay) << what << ": a temporary file of the kit was left";
    } else if (run.watched && !was && is && is_kit_lock(path, *is)) {
      // Absorbed: as a refusal after the lock leaves it.
      const bool as_reference = expected.code == 0 && reference.count(path) != 0;
      EXPECT_TRUE(!failed || expected.kit_lock_may_stay || as_reference) << what << " was made";
    } else if (run.watched && !was && is && is_outcome_made(path)) {
      // The update's outcome, not-started from before anything starts, and
      // the room for its end, which a failure gives back.
      const auto r = reference.find(path);
      const bool as_reference = r != reference.end() && r->second == *is;
      if (expected.room_may_stay && path == *expected.room_may_stay) continue;
      EXPECT_TRUE(as_reference) << what << " is not as the hand-over makes it";
      const bool outcome = name_of(path) == u"outcome";
      EXPECT_TRUE(!failed || (outcome && expected.outcome_may_stay) || (expected.code == 0 && as_reference))
          << what << " was made";
    } else if (path == kNewLog && !was && is) {
      EXPECT_EQ(*is, u"") << what << ", created, is not empty";
      EXPECT_TRUE(!failed || expected.created_log_may_stay) << what << " was created";
    } else {
      EXPECT_EQ(is, was) << what << (!was ? " appeared" : !is ? " went" : " changed");
    }
  }
  EXPECT_LE(temporaries, 1u) << when;
  if (run.watched && !failed) {
    EXPECT_EQ(copies, 1u) << when << ": the watcher's copies";
  } else {
    EXPECT_LE(copies, expected.copy_may_stay ? 1u : 0u) << when << ": the watcher's copies";
  }
  if (removed) {
    EXPECT_EQ(*removed, gone) << when << ": the number of files discarded";
  }
  // Absorbed: as without the fault, refused or not.
  if (expected.code == 0 && expected.as_without_fault) {
    EXPECT_EQ(normalized(after, before), normalized(reference, before)) << when << ": not as without the fault\n"
                                                                        << text(after);
  }
}

// The calling process goes on: nothing reached its standard streams.
void check_streams(const std::string& when) {
  for (const fake::Std which : {fake::Std::Out, fake::Std::Err}) {
    EXPECT_EQ(fake::stream_text(which), "") << when << ": written to a standard stream";
  }
  for (const char* call : {"GetStdHandle", "NtWriteFile", "WriteConsoleW"}) {
    EXPECT_EQ(fake::count(call), 0u) << when << ": " << call;
  }
}

std::size_t started() {
  std::size_t n = 0;
  for (const auto& p : fake::processes()) n += p.succeeded ? 1 : 0;
  return n;
}

// The processes a success starts: a watched hand-over the updater, held,
// then its watcher; the watcher alone when it starts the updater itself.
std::size_t expected_starts(const KitRun& run, const Expectation& expected) {
  if (!run.starts) return 0;
  return run.watched && !expected.watcher_starts_updater ? 2 : 1;
}

// What a run with `code` started: on success the processes of
// expected_starts, the updater first; on a failure none, or the updater
// that a watched hand-over had started, ended again.
void check_processes(const KitRun& run, const Expectation& expected, DWORD code, const std::string& when) {
  std::vector<std::u16string> names;
  for (const auto& p : fake::processes()) {
    if (p.succeeded) names.emplace_back(name_of(p.application.value_or(u"")));
  }
  const std::size_t wanted = code == 0 ? expected_starts(run, expected) : expected.updater_started ? 1 : 0;
  EXPECT_EQ(names.size(), wanted) << when << ": processes started";
  if (names.size() != wanted) return;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const bool updater = run.watched && (wanted == 2 || code != 0) && i == 0;
    EXPECT_TRUE(updater ? names[i] == u"update.exe" : !run.watched || is_watcher_name(names[i]))
        << when << ": process " << i << " is " << fake::utf8(names[i]);
  }
  if (code != 0) {
    EXPECT_EQ(fake::running_count(), 0u) << when << ": a process started still runs";
  }
}

// A run without faults, as the sweep's reference.
struct Reference {
  std::vector<fake::Call> log;
  std::vector<Step> steps;
  std::vector<Role> roles;
  Snapshot before;
  Snapshot after;
};

Caller run_body(const KitRun& run, int scale, std::string when) {
  Caller c(std::move(when));
  try {
    run.body(c, scale);
  } catch (const Stopped&) {
  }
  return c;
}

Reference reference_run(const KitRun& run, int scale) {
  set_scene(run, scale);
  Reference ref;
  ref.before = snapshot();
  const Caller c = run_body(run, scale, run.name);
  EXPECT_EQ(c.stopped, "") << run.name;
  EXPECT_EQ(c.code(), run.refused) << run.name;
  check_streams(run.name);
  ref.log = fake::log();
  ref.steps = c.steps;
  ref.roles = kit_sweep::classify(ref.log, ref.steps);
  ref.after = snapshot();
  // The run itself leaves what any case must leave.
  Expectation itself;
  kit_sweep::add_made_before(itself, c.steps.back().function, ref.log, ref.log.size());
  check_files(run, ref.before, ref.after, ref.after, itself, c.code(), c.removed, run.name);
  check_processes(run, itself, c.code(), run.name);
  EXPECT_EQ(fake::open_handle_count(), 0u) << run.name << ":\n" << fake::open_handles_text();
  for (const std::string& p : fake::problems()) ADD_FAILURE() << run.name << ": " << p;
  fake::clear_problems();
  return ref;
}

Function function_of(const Reference& ref, std::size_t index) {
  for (const Step& s : ref.steps) {
    if (index >= s.begin && index < s.end) return s.function;
  }
  return ref.steps.back().function;
}

// The fault of a case: the nth call of that name; for ever, the nth of
// that name on that subject, or for a fresh name in that directory with
// that kind of name.
fake::Fault& add_fault(const Reference& ref, std::size_t index, Role role, DWORD code, bool once) {
  const fake::Call& call = ref.log[index];
  std::u16string pattern = call.subject;
  if (kit_sweep::retried(role)) {
    const std::u16string_view name = name_of(call.subject);
    pattern.resize(pattern.size() - name.size() + (is_temporary_name(name) ? 7 : 13));
  }
  const auto matches = [&](const fake::Call& c) {
    return c.name == call.name && (once || c.subject.starts_with(pattern));
  };
  const auto nth = static_cast<unsigned>(
      std::count_if(ref.log.begin(), ref.log.begin() + static_cast<std::ptrdiff_t>(index) + 1, matches));
  fake::Fault& fault = fake::fail(call.name, code).at(nth);
  if (!once) fault.containing(pattern).always();
  return fault;
}

// One case: call `index` of the reference fails with `code`, once or for
// ever. False when the oracle has nothing to say (a call that cannot fail).
bool sweep_case(const KitRun& run, int scale, const Reference& ref, std::size_t index, DWORD code, bool once) {
  const fake::Call& call = ref.log[index];
  const Role role = ref.roles[index];
  const Function function = function_of(ref, index);
  const auto expected = kit_sweep::expect_failure(role, function, ref.log, index, code, once);
  if (!expected) return false;
  const std::string when = std::string(run.name) + ", call " + std::to_string(index) + " " + call.name + " " +
                           fake::utf8(call.subject) + " in " + kit_sweep::function_name(function) + " (" +
                           kit_sweep::role_name(role) + ") failing " + (once ? "once" : "for ever") + " with " +
                           std::to_string(code);
  set_scene(run, scale);
  add_fault(ref, index, role, code, once);
  const Caller c = run_body(run, scale, when);
  const auto& log = fake::log();
  EXPECT_EQ(c.stopped, "") << when << ": the calling process did not go on";
  if (log.size() <= index || log[index].name != call.name || !log[index].faulted) {
    ADD_FAILURE() << when << ": the run took another way before the fault\n" << fake::log_text();
    fake::clear_problems();
    return true;
  }
  check_streams(when);

  EXPECT_EQ(c.code(), expected->code != 0 ? expected->code : run.refused) << when;
  for (const Step& s : c.steps) {
    if (s.code != 0) {
      EXPECT_TRUE(kit_sweep::documented(s.function, s.code, call.name, code))
          << when << ": " << kit_sweep::function_name(s.function) << " gave " << s.code
          << ", which its header does not document for a failing " << call.name;
    }
  }
  if (function == Function::check_staged) {
    const bool names_a_path = c.problem.starts_with(kApp) && c.problem.find(u'\n') == std::u16string::npos;
    const bool before_looking =
        role == Role::install_full_path || role == Role::install_probe_open || role == Role::install_probe_read;
    EXPECT_TRUE(c.code() == 0 || before_looking ? c.problem.empty() : names_a_path)
        << when << ": the problem " << fake::utf8(c.problem);
  }
  EXPECT_EQ(fake::content(kSource), download(scale).content) << when << ": the download changed";
  for (const Kind kind : {Kind::program, Kind::library}) {
    const char16_t* path = kind == Kind::program ? kUpdaterSource : kLibrarySource;
    EXPECT_EQ(fake::content(path), download(scale, kind).content) << when << ": " << fake::utf8(path) << " changed";
  }
  const Snapshot after = snapshot();
  check_files(run, ref.before, after, ref.after, *expected, c.code(), c.removed, when);
  check_processes(run, *expected, c.code(), when);
  EXPECT_EQ(fake::open_handle_count(), 0u) << when << ": handles left open:\n" << fake::open_handles_text();
  for (const std::string& p : fake::problems()) ADD_FAILURE() << when << ": " << p;
  fake::clear_problems();

  // The same scene again, without the fault, succeeds (or is refused as
  // without a fault).
  fake::clear_faults();
  const std::size_t started_before = started();
  const Caller again = run_body(run, scale, when + ", run again");
  EXPECT_EQ(again.stopped, "") << again.when();
  EXPECT_EQ(again.code(), c.code() == 0 && run.refused == 0 ? run.after_success : run.refused) << again.when();
  Snapshot end = snapshot();
  if (expected->temporary_may_stay) {
    std::erase_if(end, [&](const auto& e) {
      return after.count(e.first) != 0 && ref.before.count(e.first) == 0 && is_temporary_name(name_of(e.first));
    });
  }
  if (expected->content_may_stay) {
    std::erase_if(end, [&](const auto& e) { return ref.after.count(e.first) == 0 && e.first.ends_with(u".file"); });
  }
  Snapshot reference = ref.after;
  if (expected->watcher_starts_updater) {
    // The watcher's start, reached where a refused run stops before it,
    // has deleted the ended watchers' copies.
    const auto ended_copy = [&](const auto& e) { return ref.before.count(e.first) != 0 && is_watcher_copy(e.first); };
    std::erase_if(end, ended_copy);
    std::erase_if(reference, ended_copy);
  }
  EXPECT_EQ(normalized(end, ref.before), normalized(reference, ref.before)) << again.when() << "\n" << text(end);
  EXPECT_EQ(started(), started_before + (run.refused == 0 ? expected_starts(run, Expectation{}) : 0)) << again.when();
  EXPECT_EQ(fake::open_handle_count(), 0u) << again.when() << ":\n" << fake::open_handles_text();
  return true;
}

sweep::Counts sweep_run(const KitRun& run, int scale, bool extended) {
  sweep::Counts counts;
  const Reference ref = reference_run(run, scale);
  counts.calls = ref.log.size();
  for (std::size_t i = 0; i < ref.log.size(); ++i) {
    const Role role = ref.roles[i];
    if (role == Role::unknown) {
      ADD_FAILURE() << run.name << ": call " << i << " " << ref.log[i].name << " " << fake::utf8(ref.log[i].subject)
                    << " in " << kit_sweep::function_name(function_of(ref, i)) << " fits no role of the oracle";
      continue;
    }
    for (const DWORD code : kit_sweep::codes_for(ref.log[i], extended)) {
      if (::testing::Test::HasFatalFailure()) return counts;
      if (sweep_case(run, scale, ref, i, code, true)) ++counts.once;
      if (kit_sweep::retried(role) && sweep_case(run, scale, ref, i, code, false)) ++counts.for_ever;
    }
  }
  return counts;
}

class KitSweepTest : public FakeWorldTest {};

TEST_F(KitSweepTest, EveryCallFailingInTurnGivesADocumentedCodeAndLeavesNothingTorn) {
  sweep::sweep_all("kit sweep", representative_runs(), sweep_run);
}

}  // namespace
