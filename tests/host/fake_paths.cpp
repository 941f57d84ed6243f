// Path rules of the in-memory Windows: case folding, the resolution that
// GetFullPathNameW performs, and how the file calls take a path apart.
#include <algorithm>
#include <string>
#include <string_view>

#include "tests/host/fake_state.h"

namespace fake::detail {

namespace {

// Folds the upper-case letter of a pair whose capital is even (or odd).
char16_t pair_fold(char16_t c, bool capital_even) {
  // A capital moves up by one and a small letter stays. U+0100 is an even capital and becomes
  // U+0101; U+0139 is an odd one and becomes U+013A.
  const bool even = (c % 2) == 0;
  return even == capital_even ? static_cast<char16_t>(c + 1) : c;
}

enum class PathType { UncAbsolute, DriveAbsolute, DriveRelative, Rooted, Relative, LocalDevice, RootLocalDevice };

// Tells the forms apart by their first few characters, with either slash. "C:\x" is DriveAbsolute
// and "C:x" DriveRelative; "\\.\x" is LocalDevice, the bare "\\." RootLocalDevice, and "\\.x" an
// ordinary UNC path because no separator follows the dot.
PathType path_type(std::u16string_view p) {
  if (!p.empty() && is_sep(p[0])) {
    if (p.size() >= 2 && is_sep(p[1])) {
      if (p.size() >= 3 && (p[2] == u'.' || p[2] == u'?')) {
        if (p.size() >= 4 && is_sep(p[3])) return PathType::LocalDevice;
        if (p.size() == 3) return PathType::RootLocalDevice;
      }
      return PathType::UncAbsolute;
    }
    return PathType::Rooted;
  }
  if (p.size() >= 2 && p[1] == u':')
    return p.size() >= 3 && is_sep(p[2]) ? PathType::DriveAbsolute : PathType::DriveRelative;
  return PathType::Relative;
}

char16_t upper_ascii(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; }

// Extension and trailing spaces do not hide a device: "nul.txt" and "con .log" both match. The
// digit must be 1 to 9, so "com1" matches and "com0" does not.
bool is_dos_device(std::u16string_view component) {
  const auto end = component.find_first_of(u".:");
  std::u16string_view base = component.substr(0, end);
  while (!base.empty() && base.back() == u' ') base.remove_suffix(1);
  const std::u16string b = fold(base);
  if (b == u"con" || b == u"prn" || b == u"aux" || b == u"nul") return true;
  return b.size() == 4 && (b.starts_with(u"com") || b.starts_with(u"lpt")) && b[3] >= u'1' && b[3] <= u'9';
}

// Appends the components of `rest` to `out`, whose first `root_end` units may
// not be removed by "..". Returns whether the path ended in a separator.
void append_normalised(std::u16string& out, std::size_t root_end, std::u16string_view rest) {
  std::vector<std::u16string> parts;
  std::size_t i = 0;
  // Remembered now, because splitting drops the separators; it decides both the trimming and the
  // final backslash.
  const bool trailing = !rest.empty() && is_sep(rest.back());
  while (i < rest.size()) {
    std::size_t j = i;
    while (j < rest.size() && !is_sep(rest[j])) ++j;
    std::u16string part(rest.substr(i, j - i));
    i = j + 1;
    // Skipping empty parts makes doubled separators count as one, which full_path relies on when
    // it joins paths.
    if (part.empty() || part == u".") continue;
    if (part == u"..") {
      if (!parts.empty()) {
        parts.pop_back();
      } else {
        // Climbing above what `out` holds beyond its root.
        while (out.size() > root_end && !is_sep(out.back())) out.pop_back();
        while (out.size() > root_end && is_sep(out.back())) out.pop_back();
      }
      continue;
    }
    parts.push_back(std::move(part));
  }
  // Trailing dots and spaces are trimmed from the last component alone, and not when a separator
  // follows it. "a.\b. " becomes "a.\b", and a last component of nothing but dots and spaces
  // disappears.
  if (!trailing && !parts.empty()) {
    std::u16string& last = parts.back();
    while (!last.empty() && (last.back() == u'.' || last.back() == u' ')) last.pop_back();
    if (last.empty()) parts.pop_back();
  }
  for (const auto& part : parts) {
    if (out.empty() || !is_sep(out.back())) out += u'\\';
    out += part;
  }
  if (trailing && (out.empty() || !is_sep(out.back()))) out += u'\\';
}

// The root of the current directory: "C:" or "\\server\share".
std::u16string current_root(const std::u16string& cwd) {
  if (cwd.size() >= 2 && cwd[1] == u':') return cwd.substr(0, 2);
  if (cwd.size() >= 2 && is_sep(cwd[0]) && is_sep(cwd[1])) {
    std::size_t n = 2, parts = 0;
    while (n < cwd.size()) {
      // Stops at the second separator after the leading two, the one that ends the share:
      // "\\server\share\dir" gives "\\server\share".
      if (is_sep(cwd[n]) && ++parts == 2) break;
      ++n;
    }
    return cwd.substr(0, n);
  }
  return u"C:";
}

}  // namespace

bool is_sep(char16_t c) { return c == u'\\' || c == u'/'; }

// Folds one UTF-16 unit by ranges and returns units outside them unchanged. The result is one unit
// too, so folding keeps a string's length.
char16_t fold(char16_t c) {
  if (c < 0x80) return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c;
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return static_cast<char16_t>(c + 0x20);
  // This capital lies inside the range of pairs below but has its small letter outside it, so it
  // must be handled first.
  if (c == 0x178) return 0xFF;
  if (c >= 0x100 && c <= 0x17F) {
    // These five break the pattern of neighbouring pairs, so they are left as they are. Two
    // stretches after them start their pairs on an odd capital, the others on an even one.
    if (c == 0x130 || c == 0x131 || c == 0x138 || c == 0x149 || c == 0x17F) return c;
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return pair_fold(c, false);
    return pair_fold(c, true);
  }
  if (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) return static_cast<char16_t>(c + 0x20);
  if (c == 0x386) return 0x3AC;
  if (c >= 0x388 && c <= 0x38A) return static_cast<char16_t>(c + 0x25);
  if (c == 0x38C) return 0x3CC;
  if (c == 0x38E || c == 0x38F) return static_cast<char16_t>(c + 0x3F);
  if (c >= 0x400 && c <= 0x40F) return static_cast<char16_t>(c + 0x50);
  if (c >= 0x410 && c <= 0x42F) return static_cast<char16_t>(c + 0x20);
  if ((c >= 0x460 && c <= 0x481) || (c >= 0x48A && c <= 0x4BF) || (c >= 0x4D0 && c <= 0x52F)) {
    return pair_fold(c, true);
  }
  if (c >= 0x531 && c <= 0x556) return static_cast<char16_t>(c + 0x30);
  if ((c >= 0x1E00 && c <= 0x1E95) || (c >= 0x1EA0 && c <= 0x1EFF)) return pair_fold(c, true);
  if (c >= 0xFF21 && c <= 0xFF3A) return static_cast<char16_t>(c + 0x20);
  return c;
}

std::u16string fold(std::u16string_view s) {
  std::u16string out(s);
  for (auto& c : out) c = fold(c);
  return out;
}

// Comparing lengths first is enough to rule strings out, since folding does not change the length.
// It also keeps std::equal from reading past the end of b.
bool equal_folded(std::u16string_view a, std::u16string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char16_t x, char16_t y) { return fold(x) == fold(y); });
}

// Relative forms are turned into an absolute path and passed through again, so one step does the
// normalising. This needs an absolute current directory, since a relative one would recurse
// without end. An empty path gives an empty result.
std::u16string full_path(std::u16string_view p) {
  if (p.empty()) return {};
  const World& w = world();
  switch (path_type(p)) {
    case PathType::Relative:
      return full_path(w.current_directory + u"\\" + std::u16string(p));
    case PathType::Rooted:
      // With the current directory "D:\work", "\x" becomes "D:\x"; on a share it is placed below
      // "\\server\share".
      return full_path(current_root(w.current_directory) + std::u16string(p));
    case PathType::DriveRelative: {
      const char16_t drive = upper_ascii(p[0]);
      Path base;
      // "D:x" uses the current directory if that is on D:, otherwise the directory remembered for
      // the drive, otherwise its root. In the last case the join gives "D:\\x", and the doubled
      // separator vanishes in normalising.
      if (w.current_directory.size() >= 2 && w.current_directory[1] == u':' &&
          upper_ascii(w.current_directory[0]) == drive) {
        base = w.current_directory;
      } else if (auto it = w.drive_directories.find(drive); it != w.drive_directories.end()) {
        base = it->second;
      } else {
        base = std::u16string{drive, u':', u'\\'};
      }
      return full_path(base + u"\\" + std::u16string(p.substr(2)));
    }
    case PathType::DriveAbsolute: {
      // A device name as last component replaces the whole path: "C:\dir\nul.txt" becomes
      // "\\.\nul". After a trailing separator the last component is empty and does not match.
      if (!p.empty() && is_dos_device(p.substr(p.find_last_of(u"\\/") + 1))) {
        std::u16string_view last = p.substr(p.find_last_of(u"\\/") + 1);
        return u"\\\\.\\" + std::u16string(last.substr(0, last.find_first_of(u".: ")));
      }
      std::u16string out{p[0], u':', u'\\'};
      // The first three units, "C:\", are the root, so "C:\..\..\a" stays on the drive and gives
      // "C:\a".
      append_normalised(out, 3, p.substr(3));
      return out;
    }
    case PathType::UncAbsolute: {
      // "\\server\share" is the root that ".." cannot leave.
      std::size_t i = 2;
      while (i < p.size() && !is_sep(p[i])) ++i;
      std::u16string out = u"\\\\" + std::u16string(p.substr(2, i - 2));
      if (i >= p.size()) return out;
      std::size_t j = i + 1;
      while (j < p.size() && !is_sep(p[j])) ++j;
      out += u'\\';
      out += p.substr(i + 1, j - i - 1);
      // Measured after the share is appended, so "\\server\share\..\x" gives "\\server\share\x".
      const std::size_t root_end = out.size();
      if (j >= p.size()) return out;
      append_normalised(out, root_end, p.substr(j));
      return out;
    }
    case PathType::LocalDevice: {
      std::u16string out{u'\\', u'\\', p[2], u'\\'};
      // Just the four-unit prefix is protected here, so ".." can remove even a drive: "\\.\C:\.."
      // leaves "\\.\".
      append_normalised(out, 4, p.substr(4));
      return out;
    }
    case PathType::RootLocalDevice:
      return std::u16string{u'\\', u'\\', p[2], u'\\'};
  }
  return {};
}

namespace {

// A backslash is not tested because callers have already split at it. A forward slash can still
// turn up in a verbatim path, where it does not separate.
bool valid_component(std::u16string_view name) {
  for (char16_t c : name) {
    if (c < 0x20 || c == u'<' || c == u'>' || c == u':' || c == u'"' || c == u'|' || c == u'?' || c == u'*' ||
        c == u'/') {
      return false;
    }
  }
  return true;
}

// Takes apart what follows a device prefix ("\\?\" or "\\.\"): a drive or
// UNC\server\share, then the components. `verbatim`: only `\` separates and
// "."/".." are not allowed.
std::variant<ParsedPath, DWORD> parse_device_rest(std::u16string_view rest, bool verbatim) {
  ParsedPath out;
  out.verbatim = verbatim;
  std::u16string_view body;
  if (rest.size() >= 2 && rest[1] == u':' && (rest.size() == 2 || rest[2] == u'\\')) {
    out.volume = std::u16string{rest[0], u':'};
    // A bare "C:" has no third unit, so the start is limited to the length and the body is empty.
    body = rest.substr(std::min<std::size_t>(rest.size(), 3));
  } else if (rest.size() >= 4 && equal_folded(rest.substr(0, 4), u"UNC\\")) {
    const std::size_t server_end = rest.find(u'\\', 4);
    if (server_end == std::u16string_view::npos || server_end == 4) return DWORD{53};
    // A missing separator gives npos, and the minimum makes the share run to the end.
    // "UNC\srv\share" yields the volume "\\srv\share"; an empty share is refused on the next line.
    const std::size_t share_end = std::min(rest.find(u'\\', server_end + 1), rest.size());
    if (share_end == server_end + 1) return DWORD{53};
    out.volume = u"\\\\" + std::u16string(rest.substr(4, share_end - 4));
    body = rest.substr(std::min(share_end + 1, rest.size()));
  } else {
    return DWORD{win::ERROR_PATH_NOT_FOUND};
  }
  std::size_t i = 0;
  while (i < body.size()) {
    std::size_t j = body.find(u'\\', i);
    if (j == std::u16string_view::npos) j = body.size();
    std::u16string_view part = body.substr(i, j - i);
    // True when the separator found is the last unit. For "dir\" it is at 3 in a body of 4; the
    // loop then ends, so no empty component is rejected.
    if (j == body.size() - 1) out.trailing_separator = true;
    if (part.empty() || part == u"." || part == u".." || !valid_component(part)) return DWORD{123};
    out.components.emplace_back(part);
    i = j + 1;
  }
  return out;
}

}  // namespace

std::variant<ParsedPath, DWORD> parse_for_file_call(std::u16string_view path, bool check_length) {
  if (path.empty()) return DWORD{win::ERROR_PATH_NOT_FOUND};
  // Verbatim paths leave before full_path, so they are neither normalised nor held to the length
  // limit.
  if (path.size() >= 4 && (path.substr(0, 4) == u"\\\\?\\" || path.substr(0, 4) == u"\\??\\")) {
    return parse_device_rest(path.substr(4), true);
  }
  const std::u16string full = full_path(path);
  if (full.empty()) return DWORD{123};
  // The limit applies to the resolved path and includes the terminating null: 259 units pass and
  // 260 fail. A short relative path can therefore fail in a deep current directory.
  if (check_length && !world().long_paths && full.size() + 1 > 260) return DWORD{win::ERROR_PATH_NOT_FOUND};
  if (full.size() >= 4 && full.substr(0, 4) == u"\\\\.\\") return parse_device_rest(full.substr(4), false);
  ParsedPath out;
  std::u16string_view body;
  if (full.size() >= 2 && full[1] == u':') {
    out.volume = full.substr(0, 2);
    // full_path returns a drive path with its backslash, at least "C:\", so skipping three units
    // stays within the string.
    body = std::u16string_view(full).substr(3);
  } else {
    // "\\server\share\rest"
    const std::size_t server_end = full.find(u'\\', 2);
    if (server_end == std::u16string::npos) return DWORD{53};
    const std::size_t share_end = std::min(full.find(u'\\', server_end + 1), full.size());
    out.volume = full.substr(0, share_end);
    body = std::u16string_view(full).substr(std::min(share_end + 1, full.size()));
  }
  out.trailing_separator = !body.empty() && body.back() == u'\\';
  std::size_t i = 0;
  while (i < body.size()) {
    std::size_t j = body.find(u'\\', i);
    if (j == std::u16string_view::npos) j = body.size();
    std::u16string_view part = body.substr(i, j - i);
    // Empty parts are skipped here, whereas parse_device_rest refuses them.
    if (!part.empty()) {
      if (!valid_component(part)) return DWORD{123};
      out.components.emplace_back(part);
    }
    i = j + 1;
  }
  return out;
}

}  // namespace fake::detail
