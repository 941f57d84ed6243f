#include "client/arguments.h"

#include "client/platform.h"
#include "core/probe.h"
#include "core/text.h"

using namespace win;

Result<std::u16string_view> text_argument(const char16_t* text, bool allow_empty) {
  if (text == nullptr) return Error::os(ERROR_INVALID_PARAMETER);
  std::size_t length = 0;
  while (text[length] != u'\0') {
    // A text of exactly 32767 units passes; one more unit that is not NUL ends the scan.
    if (++length > kMaxPathUnits) return Error::os(ERROR_FILENAME_EXCED_RANGE);
  }
  const std::u16string_view view(text, length);
  if (view.empty() && !allow_empty) return Error::os(ERROR_INVALID_PARAMETER);
  // The converted text is thrown away; only whether the conversion succeeds matters.
  if (!to_utf8_strict(view)) return Error::os(ERROR_NO_UNICODE_TRANSLATION);
  return view;
}

DWORD error_code(const Error& error) {
  return error.is_os() ? static_cast<DWORD>(error.code) : ERROR_INVALID_PARAMETER;
}

Result<Path> install_directory(const char16_t* text) {
  auto dir = text_argument(text);
  if (!dir.ok()) return dir.error();
  Path path(*dir);
  auto m = probe_metadata(path);
  if (!m.ok()) return m.error();
  if ((m->attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return Error::os(ERROR_DIRECTORY);
  return path;
}
