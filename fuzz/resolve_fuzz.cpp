// The launch's name resolution (resolve_application_name) on the in-memory
// Windows, over a small install tree.
//
// Never crashes and leaves no handle open; fails with InvalidInput exactly
// for an empty path or one ending in a separator; a path with a separator
// that ends in .exe resolves without asking the file system to its launch
// form; a bare name (drive-relative) resolves only to something that exists;
// a NUL anywhere is refused before any lookup.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_input.h"
#include "tests/host/fake_windows.h"
#include "core/application_name.h"
#include "core/paths.h"

namespace {

bool ends_with_exe(std::u16string_view p) {
  if (p.size() < 4) return false;
  std::u16string tail(p.substr(p.size() - 4));
  for (char16_t& c : tail) {
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
  }
  return tail == u".exe";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fake::reset();
  fake::make_file(u"C:\\App\\mirn.exe", "MZ");
  fake::make_dir(u"C:\\App\\mirn");
  fake::make_file(u"C:\\App\\tool", "MZ");
  fake::make_file(u"C:\\App\\run.cmd", "@echo off");
  fake::make_file(u"C:\\App\\run.cmd.exe", "MZ");
  fake::make_file(u"D:\\Work\\x.exe", "MZ");
  fake::make_file(u"D:\\Work\\mirn.exe", "MZ");
  fake::set_drive_directory(u'D', u"D:\\Work");
  fake::set_current_directory(u"C:\\App");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::u16string app = in.path_text();
  fake::clear_log();
  const Result<Path> resolved = resolve_application_name(app);
  const std::size_t attribute_lookups = fake::count("GetFileAttributesW");
  FUZZ_CHECK(fake::open_handle_count() == 0);

  const bool verbatim = fuzz::starts_with(app, u"\\\\?\\");
  const bool ends_in_separator = !app.empty() && (app.back() == u'\\' || (!verbatim && app.back() == u'/'));
  const bool no_file_name = app.empty() || ends_in_separator;
  const bool invalid_input =
      !resolved.ok() && !resolved.error().is_os() && resolved.error().kind == ErrorKind::InvalidInput;
  if (app.find(u'\0') != std::u16string::npos) {
    // No conversion takes it: the NUL is refused before anything is looked up
    // (InvalidInput from the conversion, or NotFound for a bare name).
    FUZZ_CHECK(!resolved.ok());
    FUZZ_CHECK(attribute_lookups == 0);
    fake::clear_log();
    return 0;
  }
  if (invalid_input != no_file_name) std::fprintf(stderr, "path: %s\n", fuzz::show(app).c_str());
  FUZZ_CHECK(invalid_input == no_file_name);

  const bool has_separator = app.find_first_of(u"\\/") != std::u16string::npos;
  if (!no_file_name && has_separator && ends_with_exe(app)) {
    FUZZ_CHECK(attribute_lookups == 0);
    const Result<Path> launch = to_launch_path(app);
    FUZZ_CHECK(launch.ok() == resolved.ok());
    if (launch.ok()) FUZZ_CHECK(*launch == *resolved);
  }
  if (resolved.ok()) {
    FUZZ_CHECK(resolved->find(u'\0') == Path::npos);
    if (!has_separator) FUZZ_CHECK(win::GetFileAttributesW(resolved->c_str()) != win::INVALID_FILE_ATTRIBUTES);
  } else if (!no_file_name && !has_separator && !resolved.error().is_os()) {
    FUZZ_CHECK(resolved.error().kind == ErrorKind::NotFound);
  }
  fake::clear_log();
  return 0;
}
