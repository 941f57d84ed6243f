#include "client/stage_command.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "client/arguments.h"
#include "client/executable.h"
#include "client/kit.h"
#include "client/next_updater.h"
#include "client/output.h"
#include "client/platform.h"
#include "client/progress_window.h"
#include "core/errors.h"
#include "core/hand_over_names.h"
#include "core/paths.h"
#include "core/probe.h"
#include "core/text.h"

namespace {

constexpr std::string_view kUsage =
    "usage: update-stage stage INSTALL_DIR TARGET SOURCE [--sha256 HEX]\n"
    "       update-stage stage INSTALL_DIR TARGET SOURCE [--sha256 HEX] --new\n"
    "       update-stage stage-removal INSTALL_DIR TARGET\n"
    "       update-stage stage-updater INSTALL_DIR SOURCE [--sha256 HEX]\n"
    "       update-stage discard INSTALL_DIR\n"
    "       update-stage hand-over INSTALL_DIR APP [--log FILE [--watch [--give-up-after SECONDS] [--window TITLE]]]\n"
    "       update-stage recover INSTALL_DIR APP --log FILE\n"
    "       update-stage outcome INSTALL_DIR\n"
    "       update-stage check INSTALL_DIR APP\n";

int usage() {
  write_text(StdStream::err, kUsage);
  return 2;
}

// One line on standard error: what failed, and why.
int fail(std::string_view what, const std::string& why) {
  write_text(StdStream::err, "update-stage: " + std::string(what) + ": " + why + "\n");
  return 1;
}

int report(win::DWORD code, std::string_view what) {
  if (code == 0) return 0;
  return fail(what, render_display(Error::os(code)));
}

// The code of update_check_staged and its line (empty for a bad argument).
struct Checked {
  win::DWORD code;
  std::u16string line;
};
Checked check_line(const std::u16string& install_dir, const std::u16string& app) {
  // Room for a line with two paths of the longest length.
  std::u16string problem(3 * 32768, u'\0');
  const win::DWORD code = kit::check_staged(install_dir.c_str(), app.c_str(), problem.data(), problem.size());
  problem.resize(problem.find(u'\0'));
  return {code, std::move(problem)};
}

// The check's problem on standard output, status 1; a bad argument as any
// other failure.
int check(const std::u16string& install_dir, const std::u16string& app) {
  const Checked checked = check_line(install_dir, app);
  if (checked.code == 0) return 0;
  if (checked.line.empty()) return report(checked.code, "cannot check " + to_utf8_lossy(install_dir));
  write_text(StdStream::out, to_utf8_lossy(checked.line) + "\n");
  return 1;
}

std::string with_code(const std::string& cause, win::DWORD code) {
  return cause + " (os error " + std::to_string(code) + ")";
}

// Why a hand-over was refused: the check's line when the code is the
// check's, the program that is missing, or else the system's text.
std::string refusal(const std::u16string& install_dir, const std::u16string& app, win::DWORD code, bool watched) {
  if (watched) {
    if (const Checked checked = check_line(install_dir, app); checked.code == code && !checked.line.empty()) {
      return with_code(to_utf8_lossy(checked.line), code);
    }
  }
  auto dir = install_directory(install_dir.c_str());
  if (code == win::ERROR_FILE_NOT_FOUND && dir.ok()) {
    std::vector<std::u16string_view> needed{kUpdaterName};
    if (watched) needed.push_back(kStageCommandName);
    for (const std::u16string_view name : needed) {
      const Path path = join_path(*dir, name);
      auto m = probe_metadata(path);
      if (!m.ok() || (m->attributes & win::FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return with_code("there is no file " + to_utf8_lossy(path), code);
      }
    }
  }
  return render_display(Error::os(code));
}

int hand_over(const std::u16string& install_dir, const std::u16string& app, const std::optional<std::u16string>& log,
              const std::optional<kit::WatchOptions>& watch) {
  const win::DWORD code = watch ? kit::hand_over_watched_ex(install_dir.c_str(), app.c_str(), log->c_str(), &*watch)
                                : kit::hand_over(install_dir.c_str(), app.c_str(), log ? log->c_str() : nullptr);
  if (code == 0) return 0;
  return fail("cannot hand over to the updater in " + to_utf8_lossy(install_dir),
              refusal(install_dir, app, code, watch.has_value()));
}

// The new file from standard input, through one stage: begin, a write per
// read, commit. The end of a file or a pipe closed by its writer ends it;
// any failure leaves nothing staged.
win::DWORD stage_input(const std::u16string& install_dir, const std::u16string& target, const unsigned char* digest) {
  update_stage* stage = nullptr;
  win::DWORD code = digest != nullptr ? kit::stage_begin(install_dir.c_str(), target.c_str(), &stage)
                                      : kit::stage_begin_unhashed(install_dir.c_str(), target.c_str(), &stage);
  if (code != 0) return code;
  const win::HANDLE input = win::GetStdHandle(win::STD_INPUT_HANDLE);
  std::vector<unsigned char> buffer(1 << 20);
  for (;;) {
    win::DWORD read = 0;
    if (!win::ReadFile(input, buffer.data(), static_cast<win::DWORD>(buffer.size()), &read)) {
      code = win::GetLastError();
      if (code == win::ERROR_BROKEN_PIPE) break;
      kit::stage_abort(stage);
      return code;
    }
    if (read == 0) break;
    code = kit::stage_write(stage, buffer.data(), read);
    if (code != 0) {
      kit::stage_abort(stage);
      return code;
    }
  }
  return kit::stage_commit(stage, digest);
}

// A new updater, and for one that is no program, why not.
int stage_updater(const std::u16string& install_dir, const std::u16string& source, const unsigned char* digest) {
  const win::DWORD code = kit::stage_updater(install_dir.c_str(), source.c_str(), digest);
  if (code == 0) return 0;
  const std::string what =
      "cannot stage a new updater in " + to_utf8_lossy(install_dir) + " from " + to_utf8_lossy(source);
  if (code == win::ERROR_BAD_EXE_FORMAT) {
    const ExecutableCheck checked = examine_executable(source);
    if (checked.code == code)
      return fail(what, with_code("not a 64-bit Windows executable (" + checked.reason + ")", code));
  }
  return report(code, what);
}

// The digest of a --sha256 option, or none when there is no option.
struct Sha256Option {
  bool ok = true;
  std::optional<std::array<unsigned char, 32>> digest;
  const unsigned char* data() const { return digest ? digest->data() : nullptr; }
};

// The value of an option that may follow the fixed arguments, once.
struct Options {
  bool ok = true;
  std::optional<std::u16string> value;
};
Options trailing_option(const std::vector<std::u16string>& args, std::size_t fixed, std::u16string_view name) {
  if (args.size() == fixed) return {};
  if (args.size() == fixed + 2 && args[fixed] == name) return {true, args[fixed + 1]};
  return {false, std::nullopt};
}

Sha256Option sha256_option(const std::vector<std::u16string>& args, std::size_t fixed) {
  const Options option = trailing_option(args, fixed, u"--sha256");
  if (!option.ok) return {false, std::nullopt};
  if (!option.value) return {};
  std::array<unsigned char, 32> digest{};
  if (kit::sha256_from_hex(option.value->c_str(), digest.data()) != 0) return {false, std::nullopt};
  return {true, digest};
}

// A number in decimal digits alone, no greater than `max`.
std::optional<std::uint64_t> decimal_argument(const std::u16string& text, std::uint64_t max) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (const char16_t c : text) {
    if (c < u'0' || c > u'9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - u'0');
  }
  if (value > max) return std::nullopt;
  return value;
}

// The options of `stage` after its three arguments, in any order, each at
// most once: --sha256 HEX, and --new for a file that the old version does
// not have.
struct StageOptions {
  bool ok = true;
  bool is_new = false;
  Sha256Option sha;
};
StageOptions stage_options(const std::vector<std::u16string>& args) {
  StageOptions o;
  bool hashed = false;
  for (std::size_t i = 4; i < args.size(); ++i) {
    if (args[i] == u"--new" && !o.is_new) {
      o.is_new = true;
    } else if (args[i] == u"--sha256" && !hashed && i + 1 < args.size()) {
      hashed = true;
      o.sha = sha256_option({args[i], args[i + 1]}, 0);
      if (!o.sha.ok) return StageOptions{.ok = false, .is_new = false, .sha = {}};
      ++i;
    } else {
      return StageOptions{.ok = false, .is_new = false, .sha = {}};
    }
  }
  return o;
}

int stage(const std::vector<std::u16string>& args) {
  const StageOptions o = stage_options(args);
  if (!o.ok) return usage();
  const std::u16string& dir = args[1];
  const std::u16string& target = args[2];
  const std::u16string& source = args[3];
  if (source == u"-") {
    // A file that the old version lacks is kept from a file, not a stream.
    if (o.is_new) return usage();
    return report(stage_input(dir, target, o.sha.data()),
                  "cannot stage " + to_utf8_lossy(target) + " from standard input");
  }
  const win::DWORD code = o.is_new ? kit::stage_new_file(dir.c_str(), target.c_str(), source.c_str(), o.sha.data())
                                   : kit::stage_file(dir.c_str(), target.c_str(), source.c_str(), o.sha.data());
  return report(code, std::string(o.is_new ? "cannot stage the new file " : "cannot stage ") + to_utf8_lossy(target) +
                          " from " + to_utf8_lossy(source));
}

// A handle's value in decimal, as a recovery writes it on its watcher's
// command line.
std::optional<win::HANDLE> handle_argument(const std::u16string& text) {
  const auto value = decimal_argument(text, UINTPTR_MAX);
  if (!value || *value == 0) return std::nullopt;
  return reinterpret_cast<win::HANDLE>(static_cast<std::uintptr_t>(*value));
}

// The options that follow a subcommand's fixed arguments, in any order and
// each at most once: a name of `valued` takes the next argument as its
// value, a name of `flags` stands alone (its value is empty). None for
// anything else: an unknown argument, an option given twice, a value
// missing.
using OptionValues = std::map<std::u16string_view, std::u16string>;
std::optional<OptionValues> parse_options(const std::vector<std::u16string>& args, std::size_t fixed,
                                          std::initializer_list<std::u16string_view> valued,
                                          std::initializer_list<std::u16string_view> flags) {
  auto named = [](std::initializer_list<std::u16string_view> names, const std::u16string& arg) {
    return std::find(names.begin(), names.end(), arg) != names.end();
  };
  OptionValues values;
  for (std::size_t i = fixed; i < args.size(); ++i) {
    const bool takes_value = named(valued, args[i]);
    if ((!takes_value && !named(flags, args[i])) || values.contains(args[i])) return std::nullopt;
    if (takes_value && i + 1 == args.size()) return std::nullopt;
    const std::u16string_view name = args[i];
    values[name] = takes_value ? args[++i] : std::u16string();
  }
  return values;
}

// The watch options of a hand-over's or a watcher's command line.
std::optional<kit::WatchOptions> watch_options(const OptionValues& options) {
  kit::WatchOptions watch;
  if (const auto limit = options.find(u"--give-up-after"); limit != options.end()) {
    const auto seconds = decimal_argument(limit->second, UINT32_MAX);
    if (!seconds) return std::nullopt;
    watch.give_up_after_seconds = static_cast<std::uint32_t>(*seconds);
  }
  if (const auto title = options.find(u"--window"); title != options.end()) watch.window_title = title->second.c_str();
  return watch;
}

// A text as a JSON string.
std::string json_string(std::string_view text) {
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
      quoted += escape;
    } else {
      quoted += c;
    }
  }
  return quoted + "\"";
}

// The last outcome as one line of JSON on standard output.
int outcome(const std::u16string& install_dir) {
  kit::LastOutcome last;
  const win::DWORD code = kit::last_outcome(install_dir.c_str(), &last);
  if (code != 0) return report(code, "cannot read the last outcome in " + to_utf8_lossy(install_dir));
  static constexpr std::array<std::string_view, 4> kResults = {"unknown", "done", "rolled back", "incomplete"};
  const std::string_view result = last.result < kResults.size() ? kResults[last.result] : kResults[0];
  write_text(StdStream::out,
             "{\"result\":" + json_string(result) + ",\"recovered\":" + (last.recovered != 0 ? "true" : "false") +
                 ",\"status\":" + (last.has_status != 0 ? std::to_string(last.status) : "null") + ",\"error_code\":" +
                 std::to_string(last.error_code) + ",\"path\":" + json_string(to_utf8_lossy(last.path)) +
                 ",\"put_back\":" + std::to_string(last.put_back) + "}\n");
  return 0;
}

// The recovery of a stopped watched update: 3011 means that its watcher
// runs and waits for this command to end.
int recover(const std::u16string& install_dir, const std::u16string& app, const std::u16string& log) {
  const win::DWORD code = kit::recover_update(install_dir.c_str(), app.c_str(), log.c_str());
  if (code == win::ERROR_SUCCESS_RESTART_REQUIRED) {
    write_text(StdStream::out, "recovering the update in " + to_utf8_lossy(install_dir) + "\n");
    return 0;
  }
  return report(code, "cannot recover the update in " + to_utf8_lossy(install_dir));
}

}  // namespace

int run_stage_command(const std::vector<std::u16string>& args) {
  if (args.empty()) return usage();
  const std::u16string& command = args[0];
  if (command == u"stage" && args.size() >= 4) return stage(args);
  if (command == u"stage-removal" && args.size() == 3) {
    return report(kit::stage_removal(args[1].c_str(), args[2].c_str()),
                  "cannot record the removal of " + to_utf8_lossy(args[2]) + " in " + to_utf8_lossy(args[1]));
  }
  if (command == u"stage-updater" && args.size() >= 3) {
    const Sha256Option sha = sha256_option(args, 3);
    if (!sha.ok) return usage();
    return stage_updater(args[1], args[2], sha.data());
  }
  if (command == u"discard" && args.size() == 2) {
    return report(kit::discard_staged(args[1].c_str(), nullptr),
                  "cannot discard the staged files in " + to_utf8_lossy(args[1]));
  }
  if (command == u"hand-over" && args.size() >= 3) {
    const auto options = parse_options(args, 3, {u"--log", u"--give-up-after", u"--window"}, {u"--watch"});
    if (!options) return usage();
    const bool watched = options->contains(u"--watch");
    // A watched hand-over needs the log: the watcher reads it; its options
    // are a watched one's only.
    if (watched && !options->contains(u"--log")) return usage();
    if (!watched && (options->contains(u"--give-up-after") || options->contains(u"--window"))) return usage();
    std::optional<std::u16string> log;
    if (const auto named = options->find(u"--log"); named != options->end()) log = named->second;
    std::optional<kit::WatchOptions> watch;
    if (watched && !(watch = watch_options(*options))) return usage();
    return hand_over(args[1], args[2], log, watch);
  }
  if (command == u"check" && args.size() == 3) return check(args[1], args[2]);
  // The watcher of a watched hand-over, started from its copy of this
  // command with the log as its standard output, with the hand-over's
  // options; not meant to be called by hand. Started by a recovery, --after
  // names the handle of the recovering process that it inherited.
  if (command == u"watch" && args.size() >= 3) {
    const auto options = parse_options(args, 3, {u"--after", u"--give-up-after", u"--window"}, {});
    if (!options) return usage();
    const auto watch = watch_options(*options);
    if (!watch) return usage();
    std::optional<win::HANDLE> caller;
    if (const auto after = options->find(u"--after");
        after != options->end() && !(caller = handle_argument(after->second))) {
      return usage();
    }
    // With a title, the window titled "Updating {TITLE}" that the watcher
    // tells what happens.
    std::unique_ptr<WatchView> window;
    if (watch->window_title != nullptr) {
      auto dir = install_directory(args[1].c_str());
      if (!dir.ok()) return static_cast<int>(error_code(dir.error()));
      window = open_progress_window(*dir, watch->window_title);
    }
    return static_cast<int>(kit::watch(args[1].c_str(), args[2].c_str(), win::GetStdHandle(win::STD_OUTPUT_HANDLE),
                                       caller.value_or(nullptr), watch->give_up_after_seconds, watch->window_title,
                                       window.get()));
  }
  if (command == u"outcome" && args.size() == 2) return outcome(args[1]);
  if (command == u"recover" && args.size() == 5 && args[3] == u"--log") return recover(args[1], args[2], args[4]);
  return usage();
}
