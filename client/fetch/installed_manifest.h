// The manifests that the kit keeps in its folder: the one a fetch staged
// ("fetched.json", until the update it staged ends done) and the one of
// the release installed last ("installed.json"), whose version and files
// the next fetch compares with.
#pragma once

#include <optional>
#include <string>

#include "client/store/kit_folder.h"
#include "core/vocabulary.h"

Path fetched_manifest_path(const KitPaths& kit);
Path installed_manifest_path(const KitPaths& kit);

// The installed manifest's bytes, none when there is none (or it cannot be
// read: the fetch then knows of no installed release).
std::optional<std::string> read_installed_manifest(const KitPaths& kit);

// Records the fetched manifest as the one the staged update installs.
Status record_fetched_manifest(const KitPaths& kit, std::string_view bytes);

// After a watched update that ended done: the fetch's downloads (new files
// and the updater, kept for a fetch again) are deleted and the fetched
// manifest becomes the installed one (one rename with write-through). Nothing without one; a
// failure leaves the old one, which only makes the next fetch download more.
void install_fetched_manifest(const KitPaths& kit);
