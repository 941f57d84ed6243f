// Windows path rules as pure functions: prefixes, components, joining, and
// the conversion every path goes through before a file call.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "core/vocabulary.h"

// The verbatim prefix `\\?\` and the NT form `\??\` that file calls take
// as they stand.
inline constexpr std::u16string_view kVerbatimPrefix = u"\\\\?\\";
inline constexpr std::u16string_view kNtPrefix = u"\\??\\";

enum class PrefixKind { none, drive, unc, device, verbatim_drive, verbatim_unc, verbatim };

struct Prefix {
  PrefixKind kind = PrefixKind::none;
  std::size_t length = 0;  // units of the path that the prefix takes up
};

bool is_separator(char16_t c);  // `\` or `/`

// Equal when letters are compared without regard to ASCII case, as Windows
// compares file-name extensions and drive paths.
bool equal_ignoring_ascii_case(std::u16string_view a, std::u16string_view b);
bool is_verbatim(PrefixKind kind);
Prefix parse_prefix(std::u16string_view path);

// Joins a base path and a name by the Windows rules: a name with a prefix
// replaces the base, a verbatim base is rebuilt from components, a rooted
// name keeps the base's prefix, otherwise the two with one `\` between.
Path join_path(std::u16string_view base, std::u16string_view name);

// The path without its last component and the separators before it (a root
// separator stays); nullopt when the path has no last component that is a
// name, "." or "..".
std::optional<Path> parent_path(std::u16string_view path);

// The last component when it is a plain name (not "." or ".."); nullopt
// otherwise.
std::optional<std::u16string_view> file_name(std::u16string_view path);

// The platform path conversion: the path as a NUL-terminated string for a
// file call (the NUL is not part of the returned string's size). A NUL
// inside the path is an InvalidInput error; a long or not fully qualified
// path is made absolute with GetFullPathNameW and given the verbatim prefix.
Result<Path> to_platform_path(std::u16string_view path);

// The launch variant of the conversion: a short `\\?\X:\` or `\\?\UNC\`
// path is turned into its plain form when Windows reads the plain form back
// unchanged, and a path made absolute gets the verbatim prefix only when it
// is long.
Result<Path> to_launch_path(std::u16string_view path);

// Adds the verbatim prefix to an absolute path from GetFullPathNameW: `\\?\`
// before a drive path, in place of `\\.\`, `\\?\UNC\` for a UNC path.
Path with_verbatim_prefix(std::u16string_view absolute);
