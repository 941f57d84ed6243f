// The feed's manifest, its signature's DER and the public key's line read
// from any bytes.
//
// A manifest that is read names only paths that the target rules take,
// each joined to an install directory below it, and no two alike (ASCII
// case ignored); written again and read back it is the same manifest. What
// is refused is refused with one of the documented codes. A signature or
// key that is read is written back to the same bytes (DER has one form).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <span>
#include <string_view>

#include "client/feed/keys.h"
#include "client/feed/manifest.h"
#include "client/platform/platform.h"
#include "core/paths.h"
#include "fuzz/fuzz_input.h"

namespace {

using namespace win;

bool documented(DWORD code) {
  return code == ERROR_INVALID_DATA || code == ERROR_REVISION_MISMATCH || code == ERROR_BAD_PATHNAME ||
         code == ERROR_INVALID_NAME || code == ERROR_FILENAME_EXCED_RANGE || code == ERROR_ACCESS_DENIED;
}

bool below_install(std::u16string_view name) {
  const Path joined = join_path(u"C:\\App", name);
  const std::u16string_view root = u"C:\\App\\";
  return joined.size() > root.size() &&
         equal_ignoring_ascii_case(std::u16string_view(joined).substr(0, root.size()), root);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto manifest = read_manifest(bytes);
  if (!manifest.ok()) {
    FUZZ_CHECK(documented(static_cast<DWORD>(manifest.error().code)));
  } else {
    for (const ManifestFile& f : manifest->files) {
      FUZZ_CHECK(manifest_path_defect(f.path) == 0);
      FUZZ_CHECK(below_install(f.path));
      FUZZ_CHECK(f.size <= kMaxManifestFileSize);
    }
    auto again = read_manifest(write_manifest(*manifest));
    FUZZ_CHECK(again.ok() && *again == *manifest);
  }

  const std::span<const std::uint8_t> der(data, size);
  if (const auto signature = read_signature_der(der)) {
    const Bytes written = signature_der(*signature);
    FUZZ_CHECK(written.size() == size && std::equal(written.begin(), written.end(), data));
  }
  if (const auto key = read_public_key_der(der)) {
    const Bytes written = public_key_der(*key);
    FUZZ_CHECK(written.size() == size && std::equal(written.begin(), written.end(), data));
  }
  (void)read_private_key_pem(bytes);
  return 0;
}
