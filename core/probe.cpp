#include "core/probe.h"

#include "core/handles.h"
#include "core/listing.h"
#include "core/paths.h"

namespace {

using namespace win;

// One pass of the probe, following links or not.
Result<Metadata> probe_once(const Path& path, bool follow_links, Identity identity) {
  auto converted = to_platform_path(path);
  if (!converted.ok()) return converted.error();
  const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow_links ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  UniqueFile file(CreateFileW(converted->c_str(), 0, kShareAll, OPEN_EXISTING, flags));
  if (file.valid()) {
    // The attribute-and-tag query gives everything the decision needs in
    // one call; the identity query is the slow one on some systems, so it
    // is made only when asked for.
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!GetFileInformationByHandleEx(file.get(), FileAttributeTagInfo, &tag, sizeof tag)) {
      return Error::os(GetLastError());
    }
    Metadata m;
    m.attributes = tag.FileAttributes;
    if (m.attributes & FILE_ATTRIBUTE_REPARSE_POINT) m.reparse_tag = tag.ReparseTag;
    if (identity == Identity::read) {
      auto id = identity_of(file.get());
      if (!id.ok()) return id.error();
      m.identity = *id;
    }
    return m;
  }

  const DWORD open_error = GetLastError();
  if (open_error != ERROR_ACCESS_DENIED && open_error != ERROR_SHARING_VIOLATION) return Error::os(open_error);

  // The file may not be opened, but its directory may still be listed.
  WIN32_FIND_DATAW data{};
  UniqueFind search(FindFirstFileW(converted->c_str(), &data));
  if (!search.valid()) return Error::os(open_error);
  search.reset();
  const Entry entry = found_entry(data);
  Metadata m;
  m.attributes = entry.attributes;
  m.reparse_tag = entry.reparse_tag;
  if (follow_links && is_name_surrogate_link(m)) return Error::os(open_error);
  return m;
}

}  // namespace

FileIdentity identity_in(const BY_HANDLE_FILE_INFORMATION& info) {
  return FileIdentity{info.dwVolumeSerialNumber, (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
}

Result<FileIdentity> identity_of(HANDLE file) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file, &info)) return Error::os(GetLastError());
  return identity_in(info);
}

bool is_name_surrogate_link(const Metadata& m) {
  return (m.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && (m.reparse_tag & NAME_SURROGATE_BIT) != 0;
}

Result<Metadata> probe_metadata(const Path& path, Identity identity) {
  auto followed = probe_once(path, true, identity);
  if (!followed.ok() && followed.error().has_code(ERROR_CANT_ACCESS_FILE)) {
    // The link cannot be followed; the entry itself may still be readable.
    auto entry = probe_once(path, false, identity);
    if (entry.ok() && !is_name_surrogate_link(*entry)) return entry;
  }
  return followed;
}

bool path_exists(const Path& path) { return probe_metadata(path).ok(); }
