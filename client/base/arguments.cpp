#include "client/base/arguments.h"

#include "client/platform/platform.h"
#include "core/paths.h"
#include "core/probe.h"
#include "core/query.h"
#include "core/text.h"

using namespace win;

Result<std::u16string_view> text_argument(const char16_t* text, bool allow_empty) {
  if (text == nullptr) return Error::os(ERROR_INVALID_PARAMETER);
  std::size_t length = 0;
  while (text[length] != u'\0') {
    if (++length > kMaxPathUnits) return Error::os(ERROR_FILENAME_EXCED_RANGE);
  }
  const std::u16string_view view(text, length);
  if (view.empty() && !allow_empty) return Error::os(ERROR_INVALID_PARAMETER);
  if (!to_utf8_strict(view)) return Error::os(ERROR_NO_UNICODE_TRANSLATION);
  return view;
}

DWORD error_code(const Error& error) {
  return error.is_os() ? static_cast<DWORD>(error.code) : ERROR_INVALID_PARAMETER;
}

Result<Path> path_argument(const char16_t* text) {
  auto checked = text_argument(text);
  if (!checked.ok()) return checked.error();
  Path path(*checked);
  if (path.starts_with(kVerbatimPrefix) || path.starts_with(kNtPrefix)) return path;
  return full_path_name(path);
}

Result<Path> install_directory(const char16_t* text) {
  auto path = path_argument(text);
  if (!path.ok()) return path.error();
  auto m = probe_metadata(*path);
  if (!m.ok()) return m.error();
  if ((m->attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return Error::os(ERROR_DIRECTORY);
  return path;
}

Result<std::u16string_view> application_name(const char16_t* text) {
  auto name = text_argument(text, true);
  if (!name.ok()) return name.error();
  const std::u16string_view n = *name;
  const bool drive =
      n.size() >= 2 && n[1] == u':' && ((n[0] >= u'A' && n[0] <= u'Z') || (n[0] >= u'a' && n[0] <= u'z'));
  if (drive && (n.size() == 2 || !is_separator(n[2]))) return Error::os(ERROR_BAD_PATHNAME);
  return name;
}
