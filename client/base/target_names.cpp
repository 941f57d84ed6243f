#include "client/base/target_names.h"

#include "client/platform/platform.h"
#include "core/hand_over_names.h"
#include "core/listing.h"
#include "core/paths.h"

using namespace win;

namespace {

constexpr std::size_t kRandomDigits = 16;

bool is_forbidden_in_name(char16_t c) {
  return c < 0x20 || std::u16string_view(u"<>:\"|?*").find(c) != std::u16string_view::npos;
}

char16_t hex_digit(unsigned value) { return static_cast<char16_t>(value < 10 ? u'0' + value : u'a' + value - 10); }

bool is_hex_digit(char16_t c) {
  return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
}

// A name of the kit's own: a start, 16 hexadecimal digits of a random
// number, an end.
struct NamePattern {
  std::u16string_view start;
  std::u16string_view end;

  Path make(std::uint64_t random) const {
    Path name(start);
    for (std::size_t i = kRandomDigits; i-- > 0;) name += hex_digit(static_cast<unsigned>(random >> (4 * i)) & 0xF);
    return name + Path(end);
  }

  bool matches(std::u16string_view name) const {
    if (name.size() != start.size() + kRandomDigits + end.size()) return false;
    if (!equal_ignoring_ascii_case(name.substr(0, start.size()), start)) return false;
    if (!equal_ignoring_ascii_case(name.substr(name.size() - end.size()), end)) return false;
    return is_hex_digits(name.substr(start.size(), kRandomDigits), kRandomDigits);
  }
};

constexpr NamePattern kTemporary{kTemporaryStart, kTemporaryEnd};
constexpr NamePattern kWatcher{kWatcherCopyStart, kWatcherCopyEnd};

}  // namespace

DWORD piece_defect(std::u16string_view piece) {
  if (piece.empty() || piece == u"." || piece == u"..") return ERROR_BAD_PATHNAME;
  for (const char16_t c : piece) {
    if (is_forbidden_in_name(c)) return ERROR_INVALID_NAME;
  }
  // Windows drops trailing dots and spaces: the name would stage another file.
  if (piece.back() == u'.' || piece.back() == u' ') return ERROR_INVALID_NAME;
  // Such a name opens the device, and a rename onto it fails.
  if (is_device_name(piece)) return ERROR_INVALID_NAME;
  // A staged name is installed as it stands, and the updater never enters
  // a directory with one.
  if (has_staging_prefix(piece)) return ERROR_INVALID_NAME;
  if (piece.size() > kMaxNameUnits) return ERROR_FILENAME_EXCED_RANGE;
  return 0;
}

Result<std::vector<std::u16string_view>> split_target(std::u16string_view target) {
  if (target.empty() || parse_prefix(target).kind != PrefixKind::none || is_separator(target.front())) {
    return Error::os(ERROR_BAD_PATHNAME);
  }
  std::vector<std::u16string_view> pieces;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= target.size(); ++i) {
    if (i < target.size() && !is_separator(target[i])) continue;
    pieces.push_back(target.substr(start, i - start));
    if (const DWORD code = piece_defect(pieces.back())) return Error::os(code);
    start = i + 1;
  }
  if (kStagingPrefix.size() + pieces.back().size() > kMaxNameUnits) return Error::os(ERROR_FILENAME_EXCED_RANGE);
  return pieces;
}

bool is_device_name(std::u16string_view piece) {
  std::u16string_view base = piece.substr(0, piece.find(u'.'));
  while (!base.empty() && base.back() == u' ') base.remove_suffix(1);
  for (const std::u16string_view device : {u"CON", u"PRN", u"AUX", u"NUL"}) {
    if (equal_ignoring_ascii_case(base, device)) return true;
  }
  if (base.size() != 4) return false;
  const char16_t number = base[3];
  const bool numbered =
      (number >= u'0' && number <= u'9') || number == u'\u00B9' || number == u'\u00B2' || number == u'\u00B3';
  return numbered &&
         (equal_ignoring_ascii_case(base.substr(0, 3), u"COM") || equal_ignoring_ascii_case(base.substr(0, 3), u"LPT"));
}

bool names_device(std::u16string_view target) {
  std::size_t start = 0;
  for (std::size_t i = 0; i <= target.size(); ++i) {
    if (i < target.size() && !is_separator(target[i])) continue;
    if (is_device_name(target.substr(start, i - start))) return true;
    start = i + 1;
  }
  return false;
}

bool is_kit_folder_name(std::u16string_view name) { return equal_ignoring_ascii_case(name, kKitFolder); }

bool in_kit_folder(std::u16string_view target) {
  return is_kit_folder_name(target.substr(0, std::min(target.size(), target.find_first_of(u"\\/"))));
}

DWORD kit_name_defect(std::size_t pieces, std::u16string_view name) {
  if (is_temporary_name(name)) return ERROR_INVALID_NAME;
  if (pieces == 1 && (equal_ignoring_ascii_case(name, kNextUpdaterName) || is_watcher_name(name))) {
    return ERROR_INVALID_NAME;
  }
  return 0;
}

DWORD target_name_defect(std::u16string_view target) {
  if (in_kit_folder(target)) return ERROR_ACCESS_DENIED;
  auto pieces = split_target(target);
  if (!pieces.ok()) return static_cast<DWORD>(pieces.error().code);
  if (const DWORD code = kit_name_defect(pieces->size(), pieces->back())) return code;
  if (pieces->size() == 1 && equal_ignoring_ascii_case(pieces->back(), kUpdaterName)) return ERROR_BUSY;
  return 0;
}

Path temporary_name(std::uint64_t random) { return kTemporary.make(random); }
bool is_temporary_name(std::u16string_view name) { return kTemporary.matches(name); }
Path watcher_name(std::uint64_t random) { return kWatcher.make(random); }
bool is_watcher_name(std::u16string_view name) { return kWatcher.matches(name); }

bool is_hex_digits(std::u16string_view text, std::size_t digits) {
  if (text.size() != digits) return false;
  for (const char16_t c : text) {
    if (!is_hex_digit(c)) return false;
  }
  return true;
}
