// The platform path conversion on the in-memory Windows.
//
// Never crashes; a path with a NUL is refused with InvalidInput; any other
// path converts to a NUL-free path that is either the path itself or one
// with the verbatim prefix, and short fully qualified paths stay as they
// are. The launch variant holds to the same NUL rules.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_input.h"
#include "tests/host/fake_windows.h"
#include "core/paths.h"

namespace {

bool is_sep(char16_t c) { return c == u'\\' || c == u'/'; }

void report(const char* what, std::u16string_view path, const Result<Path>& r) {
  std::fprintf(stderr, "%s\npath:   %s\nresult: %s\n", what, fuzz::show(path).c_str(),
               r.ok() ? fuzz::show(*r).c_str() : (r.error().text ? r.error().text : "an OS error"));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fake::reset();
  fake::set_drive_directory(u'D', u"D:\\Work\\deep");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::u16string path = in.path_text();
  const bool has_nul = path.find(u'\0') != std::u16string::npos;

  const Result<Path> converted = to_platform_path(path);
  if (has_nul) {
    FUZZ_CHECK(!converted.ok());
    FUZZ_CHECK(!converted.error().is_os() && converted.error().kind == ErrorKind::InvalidInput);
  } else if (converted.ok()) {
    const Path& p = *converted;
    const bool ok = p.find(u'\0') == Path::npos && (p == path || fuzz::starts_with(p, u"\\\\?\\"));
    if (!ok) report("neither unchanged nor verbatim", path, converted);
    FUZZ_CHECK(ok);
    const bool short_qualified =
        path.size() + 1 < 248 &&
        ((path.size() >= 2 && !is_sep(path[0]) && path[1] == u':' && (path.size() == 2 || is_sep(path[2]))) ||
         (path.size() >= 2 && is_sep(path[0]) && is_sep(path[1])));
    if (short_qualified || fuzz::starts_with(path, u"\\\\?\\") || fuzz::starts_with(path, u"\\??\\")) {
      if (p != path) report("a path that needs no conversion was changed", path, converted);
      FUZZ_CHECK(p == path);
    }
  }

  const Result<Path> launch = to_launch_path(path);
  if (has_nul) FUZZ_CHECK(!launch.ok());
  if (launch.ok()) FUZZ_CHECK(launch->find(u'\0') == Path::npos);

  FUZZ_CHECK(fake::open_handle_count() == 0);
  fake::clear_log();
  return 0;
}
