#include "client/feed/manifest.h"

#include <algorithm>
#include <cstdint>

#include "client/base/target_names.h"
#include "client/feed/json.h"
#include "client/feed/version.h"
#include "client/platform/platform.h"
#include "core/text.h"

using namespace win;

namespace {

// The deepest nesting the format has is 3 (the files' objects); room for
// members that a later format adds.
constexpr std::size_t kMaxDepth = 16;

// A JSON integer without sign, fraction or exponent, up to `limit`.
bool read_integer(const JsonValue* value, std::uint64_t limit, std::uint64_t& out) {
  if (value == nullptr || value->kind != JsonValue::Kind::number) return false;
  const std::string& text = value->text;
  if (text.empty() || text.size() > 16 || (text.size() > 1 && text[0] == '0')) return false;
  std::uint64_t n = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (n > limit) return false;
  out = n;
  return true;
}

bool read_digest(const JsonValue* value, Digest& out) {
  if (value == nullptr || value->kind != JsonValue::Kind::string || value->text.size() != 64) return false;
  for (std::size_t i = 0; i < 64; i += 2) {
    int pair[2];
    for (int k = 0; k < 2; ++k) {
      const char c = value->text[i + k];
      pair[k] = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (pair[k] < 0) return false;
    }
    out[i / 2] = static_cast<std::uint8_t>(pair[0] * 16 + pair[1]);
  }
  return true;
}

char16_t fold(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; }

// The paths in ASCII-folded form, sorted; two equal or one a folder of
// another show up as neighbours.
bool paths_distinct(const std::vector<ManifestFile>& files) {
  std::vector<Path> folded;
  folded.reserve(files.size());
  for (const ManifestFile& f : files) {
    Path p = f.path;
    std::transform(p.begin(), p.end(), p.begin(), fold);
    // A separator sorts before every character of a name, so that a
    // folder's path comes right before the paths below it.
    std::replace(p.begin(), p.end(), u'\\', u'\x01');
    folded.push_back(std::move(p));
  }
  std::sort(folded.begin(), folded.end());
  for (std::size_t i = 1; i < folded.size(); ++i) {
    const Path& a = folded[i - 1];
    const Path& b = folded[i];
    if (a == b || (b.size() > a.size() && b.starts_with(a) && b[a.size()] == u'\x01')) return false;
  }
  return true;
}

Result<ManifestFile> read_file(const JsonValue& entry) {
  const Error invalid = Error::os(ERROR_INVALID_DATA);
  if (entry.kind != JsonValue::Kind::object) return invalid;
  const JsonValue* path = entry.member("path");
  if (path == nullptr || path->kind != JsonValue::Kind::string) return invalid;
  ManifestFile file;
  file.path = to_utf16(path->text);  // valid UTF-8: the parser checked it
  if (file.path.size() > kMaxManifestPathUnits) return invalid;
  if (const DWORD code = manifest_path_defect(file.path)) return Error::os(code);
  if (!read_integer(entry.member("size"), kMaxManifestFileSize, file.size)) return invalid;
  if (!read_digest(entry.member("sha256"), file.sha256)) return invalid;
  return file;
}

}  // namespace

DWORD manifest_path_defect(std::u16string_view path) {
  if (path.find(u'/') != std::u16string_view::npos) return ERROR_BAD_PATHNAME;
  const DWORD code = target_name_defect(path);
  return code == ERROR_BUSY ? 0 : code;  // update.exe, the next updater
}

Result<Manifest> read_manifest(std::string_view bytes) {
  const Error invalid = Error::os(ERROR_INVALID_DATA);
  if (bytes.size() > kMaxManifestBytes) return invalid;
  auto json = parse_json(bytes, kMaxDepth);
  if (!json.ok()) return json.error();
  if (json->kind != JsonValue::Kind::object) return invalid;
  std::uint64_t format = 0;
  const JsonValue* format_value = json->member("format");
  if (format_value == nullptr || format_value->kind != JsonValue::Kind::number) return invalid;
  if (!read_integer(format_value, UINT64_MAX >> 12, format) || format != kManifestFormat) {
    return Error::os(ERROR_REVISION_MISMATCH);
  }
  Manifest manifest;
  const JsonValue* version = json->member("version");
  if (version == nullptr || version->kind != JsonValue::Kind::string || !parse_version(version->text).ok()) {
    return invalid;
  }
  manifest.version = version->text;
  const JsonValue* files = json->member("files");
  if (files == nullptr || files->kind != JsonValue::Kind::array || files->items.size() > kMaxManifestFiles) {
    return invalid;
  }
  manifest.files.reserve(files->items.size());
  for (const JsonValue& entry : files->items) {
    auto file = read_file(entry);
    if (!file.ok()) return file.error();
    manifest.files.push_back(std::move(*file));
  }
  if (!paths_distinct(manifest.files)) return invalid;
  return manifest;
}

std::string digest_hex(const Digest& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (const std::uint8_t b : digest) {
    hex += kDigits[b >> 4];
    hex += kDigits[b & 0xF];
  }
  return hex;
}

std::string write_manifest(const Manifest& manifest) {
  std::string out = "{\"format\":1,\"version\":";
  append_json_string(out, manifest.version);
  out += ",\"files\":[";
  for (std::size_t i = 0; i < manifest.files.size(); ++i) {
    const ManifestFile& f = manifest.files[i];
    out += i == 0 ? "{\"path\":" : ",{\"path\":";
    append_json_string(out, to_utf8_lossy(f.path));
    out += ",\"size\":" + std::to_string(f.size) + ",\"sha256\":\"" + digest_hex(f.sha256) + "\"}";
  }
  out += "]}\n";
  return out;
}
