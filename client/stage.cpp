// Staging one file: a temporary file beside the target, written, flushed,
// checked, closed and only then renamed to its staged name.
#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "client/arguments.h"
#include "client/kit.h"
#include "client/platform.h"
#include "client/sha256.h"
#include "client/target.h"
#include "core/paths.h"

using namespace win;

struct update_stage {
  Path temporary;  // both in platform form
  Path staged;
  UniqueFile file;
  Sha256 hash;
  DWORD failure = 0;  // a write failed and the temporary file is gone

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

// Attempts before giving up on finding a free temporary name.
constexpr int kNameAttempts = 8;
// The most one WriteFile or ReadFile call is given.
constexpr std::size_t kMaxPiece = 1 << 20;

// Creates a temporary file of a fresh name in the directory.
Result<UniqueFile> create_temporary(const Path& directory, Path& temporary) {
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    auto random = random_number();
    if (!random.ok()) return random.error();
    auto converted = to_platform_path(join_path(directory, temporary_name(*random)));
    if (!converted.ok()) return converted.error();
    UniqueFile file(CreateFileW(converted->c_str(), GENERIC_WRITE, FILE_SHARE_READ, CREATE_NEW, FILE_ATTRIBUTE_NORMAL));
    if (file.valid()) {
      temporary = std::move(converted.value());
      return file;
    }
    if (GetLastError() != ERROR_FILE_EXISTS) return Error::os(GetLastError());
  }
  return Error::os(ERROR_FILE_EXISTS);
}

Result<std::unique_ptr<update_stage>> begin(const char16_t* install_dir, const char16_t* target) {
  auto dir = install_directory(install_dir);
  if (!dir.ok()) return dir.error();
  auto relative = text_argument(target);
  if (!relative.ok()) return relative.error();
  auto place = stage_place(*dir, *relative);
  if (!place.ok()) return place.error();
  auto staged = to_platform_path(place->staged);
  if (!staged.ok()) return staged.error();
  auto hash = Sha256::start();
  if (!hash.ok()) return hash.error();

  auto stage = std::make_unique<update_stage>();
  stage->staged = std::move(staged.value());
  stage->hash = std::move(hash.value());
  auto file = create_temporary(place->directory, stage->temporary);
  if (!file.ok()) return file.error();
  stage->file = std::move(file.value());
  return stage;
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

DWORD commit(update_stage& stage, const unsigned char* expected) {
  if (stage.failure != 0) return stage.failure;
  if (!FlushFileBuffers(stage.file.get())) {
    const DWORD code = GetLastError();
    stage.delete_temporary();
    return code;
  }
  auto digest = stage.hash.finish();
  if (!digest.ok() || (expected != nullptr && std::memcmp(digest->data(), expected, digest->size()) != 0)) {
    stage.delete_temporary();
    return digest.ok() ? ERROR_INVALID_DATA : error_code(digest.error());
  }
  // Closed before the rename: the staged name only ever names a whole file.
  stage.file.reset();
  if (!MoveFileExW(stage.temporary.c_str(), stage.staged.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD code = GetLastError();
    DeleteFileW(stage.temporary.c_str());
    return code;
  }
  return 0;
}

// Copies the source into the stage.
DWORD copy_source(update_stage* stage, const char16_t* source) {
  auto path = text_argument(source);
  if (!path.ok()) return error_code(path.error());
  auto converted = to_platform_path(*path);
  if (!converted.ok()) return error_code(converted.error());
  UniqueFile file(CreateFileW(converted->c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, OPEN_EXISTING,
                              FILE_FLAG_SEQUENTIAL_SCAN));
  if (!file.valid()) return GetLastError();
  std::vector<std::uint8_t> buffer(64 * 1024);
  for (;;) {
    DWORD read = 0;
    if (!ReadFile(file.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &read)) return GetLastError();
    if (read == 0) return 0;
    if (const DWORD code = kit::stage_write(stage, buffer.data(), read)) return code;
  }
}

}  // namespace

namespace kit {

DWORD stage_begin(const char16_t* install_dir, const char16_t* target, update_stage** stage) {
  if (stage == nullptr) return ERROR_INVALID_PARAMETER;
  *stage = nullptr;
  auto begun = begin(install_dir, target);
  if (!begun.ok()) return error_code(begun.error());
  *stage = begun->release();
  return 0;
}

DWORD stage_write(update_stage* stage, const void* data, std::size_t size) {
  if (stage == nullptr || (data == nullptr && size != 0)) return ERROR_INVALID_PARAMETER;
  if (stage->failure != 0) return stage->failure;
  DWORD code = write_all(stage->file.get(), static_cast<const std::uint8_t*>(data), size);
  if (code == 0) {
    auto added = stage->hash.add(data, size);
    if (!added.ok()) code = error_code(added.error());
  }
  if (code != 0) {
    stage->failure = code;
    stage->delete_temporary();
  }
  return code;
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
  if (const DWORD code = stage_begin(install_dir, target, &stage)) return code;
  if (const DWORD code = copy_source(stage, source)) {
    stage_abort(stage);
    return code;
  }
  return stage_commit(stage, expected_sha256);
}

}  // namespace kit
