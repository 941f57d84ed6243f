#include "core/paths.h"

#include <vector>

#include "core/query.h"

namespace {

constexpr std::u16string_view kVerbatimUnc = u"\\\\?\\UNC\\";
constexpr std::u16string_view kDevice = u"\\\\.\\";

// Windows' traditional limits: below 248 units (NUL included) a path needs
// no verbatim prefix; up to 260 a verbatim path may be shortened for launch.
constexpr std::size_t kLegacyMaxPath = 248;
constexpr std::size_t kMaxPath = 260;

bool is_ascii_letter(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }

// The length of the component that starts the text: up to the next
// separator (only `\` in a verbatim path).
std::size_t component_length(std::u16string_view text, bool verbatim) {
  std::size_t n = 0;
  while (n < text.size() && !(verbatim ? text[n] == u'\\' : is_separator(text[n]))) ++n;
  return n;
}

// A path split into its prefix, its root and its pieces.
struct Parts {
  Prefix prefix;
  bool verbatim = false;
  bool has_root = false;
  std::size_t body = 0;  // where the pieces start
};

Parts split(std::u16string_view path) {
  Parts parts;
  parts.prefix = parse_prefix(path);
  parts.verbatim = is_verbatim(parts.prefix.kind);
  const std::size_t at = parts.prefix.length;
  if (at < path.size()) {
    const char16_t c = path[at];
    parts.has_root = parts.verbatim ? c == u'\\' : is_separator(c);
  }
  parts.body = at + (parts.has_root ? 1 : 0);
  return parts;
}

bool is_sep_in(const Parts& parts, char16_t c) { return parts.verbatim ? c == u'\\' : is_separator(c); }

// --- Scanning back from the end ---------------------------------------------
//
// The last component and the parent are found by scanning the pieces of the
// path (the text between separators) from the end towards the start of the
// pieces, which the scan never passes: the prefix and the root stay. Outside
// verbatim paths a "." piece names no component and the scans step over it.

struct Piece {
  std::size_t start;
  std::size_t length;
};

// Steps back over the separators that end the text before `end`.
std::size_t skip_separators_back(std::u16string_view path, const Parts& parts, std::size_t end) {
  while (end > parts.body && is_sep_in(parts, path[end - 1])) --end;
  return end;
}

// The start of the piece that ends at `end`.
std::size_t piece_start(std::u16string_view path, const Parts& parts, std::size_t end) {
  std::size_t start = end;
  while (start > parts.body && !is_sep_in(parts, path[start - 1])) --start;
  return start;
}

bool is_dot_piece(std::u16string_view path, const Parts& parts, std::size_t start, std::size_t end) {
  return !parts.verbatim && path.substr(start, end - start) == u".";
}

// The last component, or nullopt when nothing but the prefix and root
// remain. A "." that begins a relative path counts as the component, so
// that "." and ".\" have one.
std::optional<Piece> last_piece(std::u16string_view path, const Parts& parts) {
  std::size_t end = path.size();
  for (;;) {
    end = skip_separators_back(path, parts, end);
    if (end == parts.body) return std::nullopt;
    const std::size_t start = piece_start(path, parts, end);
    const bool leading_dot = start == 0 && parts.prefix.kind == PrefixKind::none;
    if (leading_dot || !is_dot_piece(path, parts, start, end)) return Piece{start, end - start};
    end = start;
  }
}

// Where the parent of the last component ends: before the separators and
// "." pieces that come right before that component (a leading "." too).
std::size_t parent_end(std::u16string_view path, const Parts& parts, const Piece& last) {
  std::size_t end = last.start;
  for (;;) {
    end = skip_separators_back(path, parts, end);
    if (end == parts.body) return end;
    const std::size_t start = piece_start(path, parts, end);
    if (!is_dot_piece(path, parts, start, end)) return end;
    end = start;
  }
}

// The components of a verbatim path for rebuilding: the prefix, a root
// marker, and the pieces between backslashes.
enum class Kind { prefix, root, name };
struct Component {
  Kind kind;
  std::u16string_view text;
};

Path rebuild_verbatim(std::u16string_view base, const Parts& parts, std::u16string_view name) {
  std::vector<Component> list;
  list.push_back({Kind::prefix, base.substr(0, parts.prefix.length)});
  if (parts.has_root) list.push_back({Kind::root, {}});
  for (std::size_t i = parts.body; i < base.size();) {
    const std::size_t n = component_length(base.substr(i), true);
    if (n > 0) list.push_back({Kind::name, base.substr(i, n)});
    i += n + 1;
  }

  const auto is_ordinary = [](const Component& c) { return c.kind == Kind::name && c.text != u"." && c.text != u".."; };
  if (is_separator(name[0])) {
    list.resize(1);
    list.push_back({Kind::root, {}});
  }
  for (std::size_t i = 0; i < name.size();) {
    const std::size_t n = component_length(name.substr(i), false);
    const std::u16string_view piece = name.substr(i, n);
    i += n + 1;
    if (piece.empty() || piece == u".") continue;
    if (piece == u"..") {
      if (is_ordinary(list.back())) list.pop_back();
      continue;
    }
    list.push_back({Kind::name, piece});
  }

  Path out(list[0].text);
  bool after_root = false;
  for (std::size_t i = 1; i < list.size(); ++i) {
    if (list[i].kind == Kind::root) {
      out += u'\\';
      after_root = true;
      continue;
    }
    if (!after_root) out += u'\\';
    out += list[i].text;
    after_root = false;
  }
  return out;
}

// Makes the path absolute and gives it the verbatim prefix, always or only
// when it is long.
Result<Path> make_absolute(std::u16string_view path, bool always_verbatim) {
  const Path terminated(path);
  auto absolute = full_path_name(terminated);
  if (!absolute.ok()) return absolute.error();
  if (always_verbatim || absolute->size() + 1 >= kLegacyMaxPath) return with_verbatim_prefix(*absolute);
  return std::move(absolute.value());
}

// The one check that a path can be handed to a file call at all: the call
// would end it at its first NUL.
Result<Path> convert(std::u16string_view path, bool always_verbatim) {
  if (path.find(u'\0') != std::u16string_view::npos) {
    return Error::simple(ErrorKind::InvalidInput, "strings passed to WinAPI cannot contain NULs");
  }
  if (path.empty() || path.starts_with(kVerbatimPrefix) || path.starts_with(kNtPrefix)) return Path(path);
  if (path.size() + 1 < kLegacyMaxPath) {
    const bool drive =
        path.size() >= 2 && !is_separator(path[0]) && path[1] == u':' && (path.size() == 2 || is_separator(path[2]));
    const bool unc_like = path.size() >= 2 && is_separator(path[0]) && is_separator(path[1]);
    if (drive || unc_like) return Path(path);
  }
  return make_absolute(path, always_verbatim);
}

}  // namespace

bool is_separator(char16_t c) { return c == u'\\' || c == u'/'; }

bool equal_ignoring_ascii_case(std::u16string_view a, std::u16string_view b) {
  const auto fold = [](char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; };
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

bool is_verbatim(PrefixKind kind) {
  return kind == PrefixKind::verbatim || kind == PrefixKind::verbatim_drive || kind == PrefixKind::verbatim_unc;
}

Prefix parse_prefix(std::u16string_view path) {
  if (path.size() >= 2 && is_separator(path[0]) && is_separator(path[1])) {
    if (path.starts_with(kVerbatimUnc)) {
      const std::u16string_view rest = path.substr(kVerbatimUnc.size());
      const std::size_t server = component_length(rest, true);
      const std::u16string_view after = server < rest.size() ? rest.substr(server + 1) : std::u16string_view{};
      const std::size_t share = component_length(after, true);
      return {PrefixKind::verbatim_unc, kVerbatimUnc.size() + server + (share > 0 ? 1 + share : 0)};
    }
    if (path.starts_with(kVerbatimPrefix)) {
      const std::u16string_view rest = path.substr(kVerbatimPrefix.size());
      const std::size_t n = component_length(rest, true);
      if (n == 2 && is_ascii_letter(rest[0]) && rest[1] == u':') return {PrefixKind::verbatim_drive, 6};
      return {PrefixKind::verbatim, kVerbatimPrefix.size() + n};
    }
    if (path.size() >= 4 && path[2] == u'.' && is_separator(path[3])) {
      return {PrefixKind::device, 4 + component_length(path.substr(4), false)};
    }
    const std::u16string_view rest = path.substr(2);
    const std::size_t server = component_length(rest, false);
    if (server == 0 || server == rest.size()) return {};
    const std::size_t share = component_length(rest.substr(server + 1), false);
    if (share == 0) return {};
    return {PrefixKind::unc, 2 + server + 1 + share};
  }
  if (path.size() >= 2 && is_ascii_letter(path[0]) && path[1] == u':') return {PrefixKind::drive, 2};
  return {};
}

Path join_path(std::u16string_view base, std::u16string_view name) {
  if (parse_prefix(name).kind != PrefixKind::none) return Path(name);
  const Parts parts = split(base);
  if (parts.verbatim && !name.empty()) return rebuild_verbatim(base, parts, name);
  if (!name.empty() && is_separator(name[0])) {
    Path out(base.substr(0, parts.prefix.length));
    out += name;
    return out;
  }
  const bool drive_alone = parts.prefix.kind == PrefixKind::drive && parts.prefix.length == base.size();
  const bool need_separator = !base.empty() && !is_separator(base.back()) && !drive_alone;
  Path out(base);
  if (need_separator) out += u'\\';
  out += name;
  return out;
}

std::optional<Path> parent_path(std::u16string_view path) {
  const Parts parts = split(path);
  const auto last = last_piece(path, parts);
  if (!last) return std::nullopt;
  return Path(path.substr(0, parent_end(path, parts, *last)));
}

std::optional<std::u16string_view> file_name(std::u16string_view path) {
  const Parts parts = split(path);
  const auto last = last_piece(path, parts);
  if (!last) return std::nullopt;
  const std::u16string_view piece = path.substr(last->start, last->length);
  if (piece == u"." || piece == u"..") return std::nullopt;
  return piece;
}

Path with_verbatim_prefix(std::u16string_view absolute) {
  Path out;
  if (absolute.size() >= 3 && absolute[1] == u':' && absolute[2] == u'\\') {
    out = kVerbatimPrefix;
    out += absolute;
  } else if (absolute.starts_with(kDevice)) {
    out = kVerbatimPrefix;
    out += absolute.substr(kDevice.size());
  } else if (absolute.starts_with(kVerbatimPrefix) || absolute.starts_with(kNtPrefix)) {
    out = absolute;
  } else if (absolute.size() >= 2 && absolute[0] == u'\\' && absolute[1] == u'\\') {
    out = kVerbatimUnc;
    out += absolute.substr(2);
  } else {
    out = absolute;
  }
  return out;
}

Result<Path> to_platform_path(std::u16string_view path) { return convert(path, true); }

namespace {

// A short verbatim drive or UNC path in its plain form, when Windows reads
// the plain form back unchanged (nothing in it that only the verbatim form
// keeps, such as a trailing dot); otherwise the path as it is.
Result<Path> plain_if_equivalent(Path verbatim) {
  if (verbatim.size() + 1 > kMaxPath) return verbatim;
  Path plain;
  if (verbatim.size() >= 7 && verbatim[5] == u':' && verbatim[6] == u'\\') {
    plain = verbatim.substr(kVerbatimPrefix.size());
  } else if (verbatim.starts_with(kVerbatimUnc)) {
    plain = u"\\\\";
    plain += verbatim.substr(kVerbatimUnc.size());
  } else {
    return verbatim;
  }
  auto full = full_path_name(plain);
  if (!full.ok()) return full.error();
  if (*full == plain) return plain;
  return verbatim;
}

}  // namespace

Result<Path> to_launch_path(std::u16string_view path) {
  Result<Path> converted = convert(path, false);  // a verbatim path comes back as it is
  if (!converted.ok() || !path.starts_with(kVerbatimPrefix)) return converted;
  return plain_if_equivalent(std::move(converted.value()));
}
