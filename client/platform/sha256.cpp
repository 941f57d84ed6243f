#include "client/platform/sha256.h"

#include <algorithm>

using namespace win;

Error bcrypt_error(NTSTATUS status) { return Error::os(RtlNtStatusToDosError(status)); }

Result<Sha256> Sha256::start() {
  Sha256 sha;
  if (const NTSTATUS s = BCryptOpenAlgorithmProvider(sha.algorithm_.put(), BCRYPT_SHA256_ALGORITHM); s < 0) {
    return bcrypt_error(s);
  }
  if (const NTSTATUS s = BCryptCreateHash(sha.algorithm_.get(), sha.hash_.put()); s < 0) return bcrypt_error(s);
  return sha;
}

Status Sha256::add(const void* data, std::size_t size) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  while (size > 0) {
    const auto piece = static_cast<ULONG>(std::min<std::size_t>(size, 0x40000000));
    if (const NTSTATUS s = BCryptHashData(hash_.get(), bytes, piece); s < 0) return bcrypt_error(s);
    bytes += piece;
    size -= piece;
  }
  return success();
}

Result<Digest> Sha256::finish() {
  Digest digest{};
  const NTSTATUS s = BCryptFinishHash(hash_.get(), digest.data(), static_cast<ULONG>(digest.size()));
  hash_.reset();
  if (s < 0) return bcrypt_error(s);
  return digest;
}

namespace {

int hex_value(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

}  // namespace

namespace kit {

// Reads no further than the 65th unit: a longer text is refused there.
DWORD sha256_from_hex(const char16_t* hex, unsigned char digest[32]) {
  constexpr std::size_t kDigits = 2 * std::tuple_size_v<Digest>;
  if (hex == nullptr || digest == nullptr) return ERROR_INVALID_PARAMETER;
  Digest parsed{};
  for (std::size_t i = 0; i < kDigits; i += 2) {
    const int high = hex_value(hex[i]);
    const int low = high < 0 ? -1 : hex_value(hex[i + 1]);
    if (low < 0) return ERROR_INVALID_PARAMETER;
    parsed[i / 2] = static_cast<std::uint8_t>(high * 16 + low);
  }
  if (hex[kDigits] != u'\0') return ERROR_INVALID_PARAMETER;
  std::copy(parsed.begin(), parsed.end(), digest);
  return 0;
}

}  // namespace kit
