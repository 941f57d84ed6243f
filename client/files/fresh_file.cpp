#include "client/files/fresh_file.h"

#include "client/platform/platform.h"
#include "client/platform/random_number.h"
#include "core/paths.h"

using namespace win;

namespace {

// Attempts before giving up on finding a free name.
constexpr int kNameAttempts = 8;

}  // namespace

Result<FreshFile> create_fresh_file(const Path& directory, Path (*name)(std::uint64_t random), DWORD share) {
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    auto random = random_number();
    if (!random.ok()) return random.error();
    auto path = to_platform_path(join_path(directory, name(*random)));
    if (!path.ok()) return path.error();
    UniqueFile file(CreateFileW(path->c_str(), GENERIC_WRITE, share, CREATE_NEW, FILE_ATTRIBUTE_NORMAL));
    if (file.valid()) return FreshFile{std::move(path.value()), std::move(file)};
    if (GetLastError() != ERROR_FILE_EXISTS) return Error::os(GetLastError());
  }
  return Error::os(ERROR_FILE_EXISTS);
}
