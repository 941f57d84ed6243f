// Staging one file: a temporary file beside the target, written, flushed,
// checked, closed and only then renamed to its staged name.
#include "client/stage/stage.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/base/arguments.h"
#include "client/files/executable.h"
#include "client/files/file_copy.h"
#include "client/files/fresh_file.h"
#include "client/platform/platform.h"
#include "client/platform/sha256.h"
#include "client/store/install_lock.h"
#include "client/stage/target.h"
#include "core/paths.h"

using namespace win;

struct update_stage {
  Path lock_name;  // the install lock of its directory (empty: its name could not be made)
  Path temporary;  // both in platform form
  Path staged;
  UniqueFile file;
  std::optional<Sha256> hash;  // none: the stage was begun without one
  bool executable = false;     // the commit checks that it is a 64-bit Windows program
  std::string head;            // the first bytes written, for that check
  std::uint64_t size = 0;      // bytes written
  DWORD failure = 0;           // a write failed and the temporary file is gone

  update_stage() = default;
  update_stage(const update_stage&) = delete;
  update_stage& operator=(const update_stage&) = delete;
  // A stage that ends without its rename leaves nothing behind.
  ~update_stage() { delete_temporary(); }

  void delete_temporary() {
    if (!file.valid()) return;
    file.reset();
    DeleteFileW(temporary.c_str());
  }
};

namespace {

// The most one WriteFile or ReadFile call is given.
constexpr std::size_t kMaxPiece = 1 << 20;

// Creates a temporary file of a fresh name in the directory.
Result<UniqueFile> create_temporary(const Path& directory, Path& temporary) {
  // Nobody else reads a stage while it is written: what another process
  // could read there is neither checked nor staged yet.
  auto fresh = create_fresh_file(directory, temporary_name, 0);
  if (!fresh.ok()) return fresh.error();
  temporary = std::move(fresh->path);
  return std::move(fresh->file);
}

Result<std::unique_ptr<update_stage>> begin(Path lock_name, const Path& directory, const Path& staged,
                                            StageChecks checks) {
  auto staged_name = to_platform_path(staged);
  if (!staged_name.ok()) return staged_name.error();
  auto stage = std::make_unique<update_stage>();
  stage->lock_name = std::move(lock_name);
  stage->staged = std::move(staged_name.value());
  stage->executable = checks.executable;
  if (checks.hash) {
    auto hash = Sha256::start();
    if (!hash.ok()) return hash.error();
    stage->hash = std::move(hash.value());
  }
  auto file = create_temporary(directory, stage->temporary);
  if (!file.ok()) return file.error();
  stage->file = std::move(file.value());
  return stage;
}

// install_directory, and the install lock's name through the same open of
// the directory: a stage asks both, and an application stages file after
// file. The open and its look decide as install_directory's probe does;
// where the probe would look another way (a link it cannot follow, an
// open that is denied), install_directory looks, and no name is made here.
Result<Path> install_directory_and_lock(const char16_t* text, std::optional<Result<Path>>& lock_name) {
  auto path = path_argument(text);
  if (!path.ok()) return path.error();
  auto platform = to_platform_path(*path);
  if (!platform.ok()) return platform.error();
  UniqueFile handle(CreateFileW(platform->c_str(), 0, kShareAll, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS));
  if (!handle.valid()) {
    const DWORD code = GetLastError();
    if (code == ERROR_CANT_ACCESS_FILE || code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION) {
      return install_directory(text);
    }
    return Error::os(code);
  }
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!GetFileInformationByHandleEx(handle.get(), FileAttributeTagInfo, &tag, sizeof tag)) {
    return Error::os(GetLastError());
  }
  if ((tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return Error::os(ERROR_DIRECTORY);
  lock_name.emplace(install_lock_name(*platform, handle.get()));
  return path;
}

DWORD begin_named(Result<Path> lock_name, const Path& directory, const Path& staged, StageChecks checks,
                  update_stage** stage) {
  *stage = nullptr;
  // A name that cannot be made holds no lock, as for every call.
  if (lock_name.ok()) {
    if (const DWORD busy = busy_while_held(*lock_name)) return busy;
  }
  auto begun = begin(lock_name.ok() ? std::move(lock_name.value()) : Path(), directory, staged, checks);
  if (!begun.ok()) return error_code(begun.error());
  *stage = begun->release();
  return 0;
}

DWORD begin_target(const char16_t* install_dir, const char16_t* target, StageChecks checks, update_stage** stage) {
  if (stage == nullptr) return ERROR_INVALID_PARAMETER;
  *stage = nullptr;
  std::optional<Result<Path>> lock_name;
  auto dir = install_directory_and_lock(install_dir, lock_name);
  if (!dir.ok()) return error_code(dir.error());
  auto relative = text_argument(target);
  if (!relative.ok()) return error_code(relative.error());
  auto place = stage_place(*dir, *relative);
  if (!place.ok()) return error_code(place.error());
  auto kit = kit_paths(*dir);
  if (!kit.ok()) return error_code(kit.error());
  return begin_named(lock_name ? std::move(*lock_name) : install_lock_name(*kit), place->directory, place->staged,
                     checks, stage);
}

DWORD write_all(HANDLE file, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    DWORD written = 0;
    if (!WriteFile(file, data, static_cast<DWORD>(std::min(size, kMaxPiece)), &written)) return GetLastError();
    if (written == 0) return ERROR_HANDLE_EOF;
    data += written;
    size -= written;
  }
  return 0;
}

// The code of what the commit checks in the flushed file: its hash, and
// that it is a program where the stage asks for one.
DWORD verify(update_stage& stage, const unsigned char* expected) {
  if (expected != nullptr) {
    if (!stage.hash) return ERROR_INVALID_PARAMETER;
    auto digest = stage.hash->finish();
    if (!digest.ok()) return error_code(digest.error());
    if (std::memcmp(digest->data(), expected, digest->size()) != 0) return ERROR_INVALID_DATA;
  }
  if (stage.executable && executable_defect(stage.head, stage.size)) return ERROR_BAD_EXE_FORMAT;
  return 0;
}

DWORD commit(update_stage& stage, const unsigned char* expected) {
  if (stage.failure != 0) return stage.failure;
  // A watched update that began meanwhile takes what is staged as it is.
  if (!stage.lock_name.empty()) {
    if (const DWORD busy = busy_while_held(stage.lock_name)) return busy;
  }
  DWORD code = FlushFileBuffers(stage.file.get()) ? verify(stage, expected) : GetLastError();
  if (code != 0) {
    stage.delete_temporary();
    return code;
  }
  // Closed before the rename: the staged name only ever names a whole file.
  stage.file.reset();
  if (!MoveFileExW(stage.temporary.c_str(), stage.staged.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    code = GetLastError();
    DeleteFileW(stage.temporary.c_str());
  }
  return code;
}

// Copies the source into the stage.
DWORD copy_source(update_stage* stage, const char16_t* source) {
  auto path = path_argument(source);
  if (!path.ok()) return error_code(path.error());
  auto converted = to_platform_path(*path);
  if (!converted.ok()) return error_code(converted.error());
  UniqueFile file(CreateFileW(converted->c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, OPEN_EXISTING,
                              FILE_FLAG_SEQUENTIAL_SCAN));
  if (!file.valid()) return GetLastError();
  return read_pieces(file.get(),
                     [&](const std::uint8_t* data, DWORD size) { return kit::stage_write(stage, data, size); });
}

}  // namespace

DWORD begin_stage(const KitPaths& kit, const Path& directory, const Path& staged, StageChecks checks,
                  update_stage** stage) {
  return begin_named(install_lock_name(kit), directory, staged, checks, stage);
}

DWORD stage_from_source(update_stage* stage, const char16_t* source, const unsigned char* expected_sha256) {
  // Owned here until the commit takes it, whatever way the copy ends.
  std::unique_ptr<update_stage> owned(stage);
  if (const DWORD code = copy_source(stage, source)) return code;
  return kit::stage_commit(owned.release(), expected_sha256);
}

namespace kit {

DWORD stage_begin(const char16_t* install_dir, const char16_t* target, update_stage** stage) {
  return begin_target(install_dir, target, StageChecks{}, stage);
}

DWORD stage_begin_unhashed(const char16_t* install_dir, const char16_t* target, update_stage** stage) {
  return begin_target(install_dir, target, StageChecks{.hash = false}, stage);
}

DWORD stage_write(update_stage* stage, const void* data, std::size_t size) {
  if (stage == nullptr || (data == nullptr && size != 0)) return ERROR_INVALID_PARAMETER;
  if (stage->failure != 0) return stage->failure;
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  DWORD code = write_all(stage->file.get(), bytes, size);
  if (code == 0 && stage->hash) {
    auto added = stage->hash->add(data, size);
    if (!added.ok()) code = error_code(added.error());
  }
  if (code != 0) {
    stage->failure = code;
    stage->delete_temporary();
    return code;
  }
  if (stage->executable && stage->head.size() < kExecutableHeadBytes) {
    stage->head.append(reinterpret_cast<const char*>(bytes), std::min(size, kExecutableHeadBytes - stage->head.size()));
  }
  stage->size += size;
  return 0;
}

DWORD stage_commit(update_stage* stage, const unsigned char* expected_sha256) {
  if (stage == nullptr) return ERROR_INVALID_PARAMETER;
  const std::unique_ptr<update_stage> owned(stage);
  return commit(*owned, expected_sha256);
}

void stage_abort(update_stage* stage) {
  if (stage == nullptr) return;
  delete stage;
}

DWORD stage_file(const char16_t* install_dir, const char16_t* target, const char16_t* source,
                 const unsigned char* expected_sha256) {
  if (auto checked = text_argument(source); !checked.ok()) return error_code(checked.error());
  update_stage* stage = nullptr;
  // Without a digest to compare, no hash is computed.
  const StageChecks checks{.hash = expected_sha256 != nullptr};
  if (const DWORD code = begin_target(install_dir, target, checks, &stage)) return code;
  return stage_from_source(stage, source, expected_sha256);
}

}  // namespace kit
