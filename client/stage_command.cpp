#include "client/stage_command.h"

#include <array>
#include <optional>
#include <string_view>

#include "client/kit.h"
#include "client/output.h"
#include "core/errors.h"
#include "core/text.h"

namespace {

constexpr std::string_view kUsage =
    "usage: update-stage stage INSTALL_DIR TARGET SOURCE [--sha256 HEX]\n"
    "       update-stage discard INSTALL_DIR\n"
    "       update-stage hand-over INSTALL_DIR APP [--log FILE [--watch]]\n"
    "       update-stage check INSTALL_DIR APP\n";

int usage() {
  write_text(StdStream::err, kUsage);
  return 2;
}

int report(win::DWORD code, std::string_view what) {
  if (code == 0) return 0;
  write_text(StdStream::err, "update-stage: " + std::string(what) + ": " + render_display(Error::os(code)) + "\n");
  return 1;
}

// The check's problem on standard output, status 1; a bad argument as any
// other failure.
int check(const std::u16string& install_dir, const std::u16string& app) {
  // Room for a line with two paths of the longest length.
  std::u16string problem(3 * 32768, u'\0');
  const win::DWORD code = kit::check_staged(install_dir.c_str(), app.c_str(), problem.data(), problem.size());
  if (code == 0) return 0;
  problem.resize(problem.find(u'\0'));
  if (problem.empty()) return report(code, "cannot check " + to_utf8_lossy(install_dir));
  write_text(StdStream::out, to_utf8_lossy(problem) + "\n");
  return 1;
}

int hex_value(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

// 64 hexadecimal digits as 32 bytes.
std::optional<std::array<unsigned char, 32>> parse_sha256(std::u16string_view hex) {
  std::array<unsigned char, 32> digest{};
  if (hex.size() != 2 * digest.size()) return std::nullopt;
  for (std::size_t i = 0; i < digest.size(); ++i) {
    const int high = hex_value(hex[2 * i]);
    const int low = hex_value(hex[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    digest[i] = static_cast<unsigned char>(high * 16 + low);
  }
  return digest;
}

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

}  // namespace

int run_stage_command(const std::vector<std::u16string>& args) {
  if (args.empty()) return usage();
  const std::u16string& command = args[0];
  if (command == u"stage" && args.size() >= 4) {
    const Options sha = trailing_option(args, 4, u"--sha256");
    if (!sha.ok) return usage();
    std::optional<std::array<unsigned char, 32>> digest;
    if (sha.value && !(digest = parse_sha256(*sha.value))) return usage();
    return report(kit::stage_file(args[1].c_str(), args[2].c_str(), args[3].c_str(), digest ? digest->data() : nullptr),
                  "cannot stage " + to_utf8_lossy(args[2]) + " from " + to_utf8_lossy(args[3]));
  }
  if (command == u"discard" && args.size() == 2) {
    return report(kit::discard_staged(args[1].c_str(), nullptr),
                  "cannot discard the staged files in " + to_utf8_lossy(args[1]));
  }
  if (command == u"hand-over" && args.size() >= 3) {
    // A watched hand-over needs the log: the watcher reads it.
    const bool watched = args.back() == u"--watch";
    const std::vector<std::u16string> options(args.begin(), args.end() - (watched ? 1 : 0));
    const Options log = trailing_option(options, 3, u"--log");
    if (!log.ok || (watched && !log.value)) return usage();
    if (watched) {
      return report(kit::hand_over_watched(args[1].c_str(), args[2].c_str(), log.value->c_str()),
                    "cannot hand over to the updater in " + to_utf8_lossy(args[1]));
    }
    return report(kit::hand_over(args[1].c_str(), args[2].c_str(), log.value ? log.value->c_str() : nullptr),
                  "cannot hand over to the updater in " + to_utf8_lossy(args[1]));
  }
  if (command == u"check" && args.size() == 3) return check(args[1], args[2]);
  // The watcher of a watched hand-over, started from its copy of this
  // command; not meant to be called by hand.
  if (command == u"watch" && args.size() == 4) {
    return static_cast<int>(kit::watch(args[1].c_str(), args[2].c_str(), args[3].c_str()));
  }
  return usage();
}
