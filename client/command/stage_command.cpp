#include "client/command/stage_command.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "client/api/kit.h"
#include "client/base/arguments.h"
#include "client/command/output.h"
#include "client/files/executable.h"
#include "client/hand_over/watcher_command.h"
#include "client/platform/platform.h"
#include "client/watch/watch.h"
#include "client/watch/watch_view.h"
#include "client/window/progress_window.h"
#include "core/errors.h"
#include "core/hand_over_names.h"
#include "core/paths.h"
#include "core/probe.h"
#include "core/text.h"

namespace {

// The usage text on standard error, status 2: the forms of the table of
// subcommands at the end of this file.
int usage();

// The options given to a subcommand, by name; a flag's value is empty.
using OptionValues = std::map<std::u16string_view, std::u16string>;

// What a subcommand runs with: its arguments after its name, as many as the
// table says, and its options.
struct Call {
  std::span<const std::u16string> args;
  OptionValues options;

  bool has(std::u16string_view name) const { return options.contains(name); }
  // The value of an option, null when it was not given.
  const std::u16string* option(std::u16string_view name) const {
    const auto found = options.find(name);
    return found != options.end() ? &found->second : nullptr;
  }
};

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
int check(const Call& call) {
  const std::u16string& install_dir = call.args[0];
  const Checked checked = check_line(install_dir, call.args[1]);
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

// The values of the watch options that the call was given.
WatcherOptionValues watch_option_values(const Call& call) {
  return {call.option(u"--give-up-after"), call.option(u"--window"), call.option(u"--after"),
          call.option(u"--updater")};
}

int hand_over(const Call& call) {
  const std::u16string& install_dir = call.args[0];
  const std::u16string& app = call.args[1];
  const bool watched = call.has(u"--watch");
  // A watched hand-over needs the log: the watcher reads it; its options
  // are a watched one's only.
  if (watched && !call.has(u"--log")) return usage();
  if (!watched && (call.has(u"--give-up-after") || call.has(u"--window"))) return usage();
  const std::u16string* log = call.option(u"--log");
  std::optional<WatchRequest> request;
  if (watched && !(request = read_watch_request(watch_option_values(call)))) return usage();
  win::DWORD code = 0;
  if (request) {
    kit::WatchOptions options;
    options.give_up_after_seconds = request->give_up_after_seconds;  // never 0: the default is spelled out
    if (request->window_title) options.window_title = request->window_title->c_str();
    code = kit::hand_over_watched_ex(install_dir.c_str(), app.c_str(), log->c_str(), &options);
  } else {
    code = kit::hand_over(install_dir.c_str(), app.c_str(), log != nullptr ? log->c_str() : nullptr);
  }
  if (code == 0) return 0;
  return fail("cannot hand over to the updater in " + to_utf8_lossy(install_dir),
              refusal(install_dir, app, code, request.has_value()));
}

// The digest of a --sha256 option, or none when there is no option; not ok
// for a value that is no digest.
struct Sha256Option {
  bool ok = true;
  std::optional<std::array<unsigned char, 32>> digest;
  const unsigned char* data() const { return digest ? digest->data() : nullptr; }
};
Sha256Option sha256_option(const Call& call) {
  const std::u16string* hex = call.option(u"--sha256");
  if (hex == nullptr) return {};
  std::array<unsigned char, 32> digest{};
  if (kit::sha256_from_hex(hex->c_str(), digest.data()) != 0) return {false, std::nullopt};
  return {true, digest};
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

// A file of the new version, from a file or from standard input (SOURCE
// `-`); with --new one that the old version does not have.
int stage(const Call& call) {
  const Sha256Option sha = sha256_option(call);
  if (!sha.ok) return usage();
  const bool is_new = call.has(u"--new");
  const std::u16string& dir = call.args[0];
  const std::u16string& target = call.args[1];
  const std::u16string& source = call.args[2];
  if (source == u"-") {
    // A file that the old version lacks is kept from a file, not a stream.
    if (is_new) return usage();
    return report(stage_input(dir, target, sha.data()),
                  "cannot stage " + to_utf8_lossy(target) + " from standard input");
  }
  const win::DWORD code = is_new ? kit::stage_new_file(dir.c_str(), target.c_str(), source.c_str(), sha.data())
                                 : kit::stage_file(dir.c_str(), target.c_str(), source.c_str(), sha.data());
  return report(code, std::string(is_new ? "cannot stage the new file " : "cannot stage ") + to_utf8_lossy(target) +
                          " from " + to_utf8_lossy(source));
}

int stage_removal(const Call& call) {
  const std::u16string& dir = call.args[0];
  const std::u16string& target = call.args[1];
  return report(kit::stage_removal(dir.c_str(), target.c_str()),
                "cannot record the removal of " + to_utf8_lossy(target) + " in " + to_utf8_lossy(dir));
}

// A new updater, and for one that is no program, why not.
int stage_updater(const Call& call) {
  const Sha256Option sha = sha256_option(call);
  if (!sha.ok) return usage();
  const std::u16string& install_dir = call.args[0];
  const std::u16string& source = call.args[1];
  const win::DWORD code = kit::stage_updater(install_dir.c_str(), source.c_str(), sha.data());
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

int discard(const Call& call) {
  const std::u16string& dir = call.args[0];
  return report(kit::discard_staged(dir.c_str(), nullptr), "cannot discard the staged files in " + to_utf8_lossy(dir));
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

// The last outcome as one line of JSON on standard output; with --take,
// marked taken (none left untaken: nothing printed, status 259).
int outcome(const Call& call) {
  const std::u16string& install_dir = call.args[0];
  const bool take = call.has(u"--take");
  kit::LastOutcome last;
  const win::DWORD code =
      take ? kit::take_outcome(install_dir.c_str(), &last) : kit::last_outcome(install_dir.c_str(), &last);
  if (take && code == win::ERROR_NO_MORE_ITEMS) return static_cast<int>(code);
  if (code != 0) return report(code, "cannot read the last outcome in " + to_utf8_lossy(install_dir));
  static constexpr std::array<std::string_view, 5> kResults = {"unknown", "done", "rolled-back", "incomplete",
                                                               "not-started"};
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
int recover(const Call& call) {
  const std::u16string& install_dir = call.args[0];
  const std::u16string* log = call.option(u"--log");
  if (log == nullptr) return usage();
  const win::DWORD code = kit::recover_update(install_dir.c_str(), call.args[1].c_str(), log->c_str());
  if (code == win::ERROR_SUCCESS_RESTART_REQUIRED) {
    write_text(StdStream::out, "recovering the update in " + to_utf8_lossy(install_dir) + "\n");
    return 0;
  }
  return report(code, "cannot recover the update in " + to_utf8_lossy(install_dir));
}

// The watcher of a watched hand-over, started from its copy of this command
// with the log as its standard output (hand_over/watcher_command.h); not
// meant to be called by hand.
int watch(const Call& call) {
  const auto read = read_watcher_call(call.args[0], call.args[1], watch_option_values(call));
  if (!read) return usage();
  // With a title, the window titled "Updating {TITLE}" that the watcher
  // tells what happens.
  std::unique_ptr<WatchView> window;
  if (read->request.window_title) {
    auto dir = install_directory(read->install_dir.c_str());
    if (!dir.ok()) return static_cast<int>(error_code(dir.error()));
    auto kit = kit_paths(*dir);
    if (!kit.ok()) return static_cast<int>(error_code(kit.error()));
    window = open_progress_window(*kit, *read->request.window_title);
  }
  return static_cast<int>(kit::watch(*read, win::GetStdHandle(win::STD_OUTPUT_HANDLE), window.get()));
}

// An option that a subcommand takes: its name, and whether the next
// argument is its value (otherwise it stands alone).
struct Option {
  std::u16string_view name;
  bool takes_value = false;
};

// A subcommand: its name, how many arguments follow it before its options,
// the options it takes (in any order, each at most once), what runs it, and
// its forms in the usage text (none: not meant to be called by hand). A
// handler checks what the table cannot say (an option that needs another,
// a value's form) and gives the usage for it.
struct Subcommand {
  std::u16string_view name;
  std::size_t positional = 0;
  std::initializer_list<Option> options;
  int (*run)(const Call&) = nullptr;
  std::initializer_list<std::string_view> forms;
};

const Subcommand kSubcommands[] = {
    {u"stage",
     3,
     {{u"--sha256", true}, {u"--new"}},
     stage,
     {"stage INSTALL_DIR TARGET SOURCE [--sha256 HEX]", "stage INSTALL_DIR TARGET SOURCE [--sha256 HEX] --new"}},
    {u"stage-removal", 2, {}, stage_removal, {"stage-removal INSTALL_DIR TARGET"}},
    {u"stage-updater", 2, {{u"--sha256", true}}, stage_updater, {"stage-updater INSTALL_DIR SOURCE [--sha256 HEX]"}},
    {u"discard", 1, {}, discard, {"discard INSTALL_DIR"}},
    {u"hand-over",
     2,
     {{u"--log", true}, {u"--watch"}, {u"--give-up-after", true}, {u"--window", true}},
     hand_over,
     {"hand-over INSTALL_DIR APP [--log FILE [--watch [--give-up-after SECONDS|none] [--window TITLE]]]"}},
    {u"recover", 2, {{u"--log", true}}, recover, {"recover INSTALL_DIR APP --log FILE"}},
    {u"outcome", 1, {{u"--take"}}, outcome, {"outcome INSTALL_DIR [--take]"}},
    {u"check", 2, {}, check, {"check INSTALL_DIR APP"}},
    {u"watch",
     2,
     {{u"--after", true}, {u"--updater", true}, {u"--give-up-after", true}, {u"--window", true}},
     watch,
     {}},
};

int usage() {
  std::string text;
  for (const Subcommand& subcommand : kSubcommands) {
    for (const std::string_view form : subcommand.forms) {
      text += text.empty() ? "usage: " : "       ";
      text += "update-stage ";
      text += form;
      text += '\n';
    }
  }
  write_text(StdStream::err, text);
  return 2;
}

// The options that follow a subcommand's arguments, in any order and each
// at most once; one that takes a value takes the next argument. None for
// anything else: an unknown argument, an option given twice, a value
// missing.
std::optional<OptionValues> parse_options(std::span<const std::u16string> args, std::initializer_list<Option> options) {
  OptionValues values;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const Option* option = nullptr;
    for (const Option& o : options) {
      if (args[i] == o.name) option = &o;
    }
    if (option == nullptr || values.contains(option->name)) return std::nullopt;
    if (option->takes_value && i + 1 == args.size()) return std::nullopt;
    values[option->name] = option->takes_value ? args[++i] : std::u16string();
  }
  return values;
}

}  // namespace

int run_stage_command(const std::vector<std::u16string>& arguments) {
  if (arguments.empty()) return usage();
  const std::span<const std::u16string> args(arguments);
  for (const Subcommand& subcommand : kSubcommands) {
    if (args[0] != subcommand.name) continue;
    if (args.size() < 1 + subcommand.positional) return usage();
    auto options = parse_options(args.subspan(1 + subcommand.positional), subcommand.options);
    if (!options) return usage();
    return subcommand.run(Call{args.subspan(1, subcommand.positional), std::move(*options)});
  }
  return usage();
}
