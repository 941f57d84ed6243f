// The fetched and the installed manifest in the kit's folder.
#include "client/fetch/installed_manifest.h"

#include "client/feed/manifest.h"
#include "client/platform/platform.h"
#include "client/store/durable_file.h"
#include "core/paths.h"

using namespace win;

Path fetched_manifest_path(const KitPaths& kit) { return join_path(kit.folder, u"fetched.json"); }
Path installed_manifest_path(const KitPaths& kit) { return join_path(kit.folder, u"installed.json"); }

std::optional<std::string> read_installed_manifest(const KitPaths& kit) {
  auto bytes = read_small_file(installed_manifest_path(kit), kMaxManifestBytes);
  if (!bytes.ok()) return std::nullopt;
  return std::move(*bytes);
}

Status record_fetched_manifest(const KitPaths& kit, std::string_view bytes) {
  if (Status made = ensure_plain_directory(kit.folder); !made.ok()) return made;
  return write_durably(fetched_manifest_path(kit), join_path(kit.folder, u"fetched.json.tmp"), bytes);
}

void install_fetched_manifest(const KitPaths& kit) {
  delete_files_in(join_path(kit.folder, u"downloads"));
  const Path fetched = fetched_manifest_path(kit);
  MoveFileExW(fetched.c_str(), installed_manifest_path(kit).c_str(),
              MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
}
