// join_path over arbitrary bases and names.
//
// Properties: a name with a prefix is the result by itself; a plain
// relative name under a base without a verbatim prefix is appended with one
// backslash (none when the base already ends in a separator, is empty or is
// a drive alone); a rooted name keeps the base's prefix; under a verbatim
// base the prefix stays and no "." or ".." piece of the name survives; and
// nothing ever crashes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_input.h"
#include "core/paths.h"

namespace {

bool is_sep(char16_t c) { return c == u'\\' || c == u'/'; }

bool is_drive_alone(std::u16string_view base) {
  return base.size() == 2 && ((base[0] >= u'a' && base[0] <= u'z') || (base[0] >= u'A' && base[0] <= u'Z')) &&
         base[1] == u':';
}

// The pieces of a verbatim path's body between backslashes.
bool body_is_clean(std::u16string_view body) {
  std::size_t i = 0;
  if (!body.empty() && body[0] == u'\\') i = 1;
  while (i <= body.size()) {
    const std::size_t end = std::min(body.find(u'\\', i), body.size());
    const std::u16string_view piece = body.substr(i, end - i);
    if (end == body.size() && piece.empty()) break;  // nothing after the last separator
    if (piece.empty() || piece == u"." || piece == u"..") return false;
    i = end + 1;
  }
  return true;
}

void report(std::u16string_view base, std::u16string_view name, std::u16string_view result) {
  std::fprintf(stderr, "base:   %s\nname:   %s\nresult: %s\n", fuzz::show(base).c_str(), fuzz::show(name).c_str(),
               fuzz::show(result).c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::u16string base = in.path_text();
  const std::u16string name = in.path_text();
  const Path result = join_path(base, name);

  const Prefix base_prefix = parse_prefix(base);
  const Prefix name_prefix = parse_prefix(name);
  bool ok = true;
  if (name_prefix.kind != PrefixKind::none) {
    ok = result == name;
  } else if (name.empty()) {
    const bool separator = !base.empty() && !is_sep(base.back()) && !is_drive_alone(base);
    ok = result == base + (separator ? u"\\" : u"");
  } else if (!is_verbatim(base_prefix.kind)) {
    if (is_sep(name[0])) {
      ok = result == base.substr(0, base_prefix.length) + name;
    } else {
      const bool separator = !base.empty() && !is_sep(base.back()) && !is_drive_alone(base);
      ok = result == base + (separator ? u"\\" : u"") + name;
    }
  } else {
    const std::u16string_view prefix = std::u16string_view(base).substr(0, base_prefix.length);
    ok = fuzz::starts_with(result, prefix);
    // A base whose own pieces are clean gives a clean result: the name's
    // "." and ".." are resolved and its doubled separators dropped.
    if (ok && body_is_clean(std::u16string_view(base).substr(base_prefix.length))) {
      ok = body_is_clean(std::u16string_view(result).substr(prefix.size()));
    }
  }
  if (!ok) report(base, name, result);
  FUZZ_CHECK(ok);
  return 0;
}
