#include "client/sha256.h"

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
    // The system call takes a 32-bit length, so 2.5 GiB goes in as pieces of 1, 1 and 0.5 GiB.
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
  // Released before the status is looked at, so a failed finish uses up the hash too.
  hash_.reset();
  if (s < 0) return bcrypt_error(s);
  return digest;
}

Result<std::uint64_t> random_number() {
  std::uint8_t bytes[8] = {};
  if (const NTSTATUS s = BCryptGenRandom(bytes, sizeof bytes, BCRYPT_USE_SYSTEM_PREFERRED_RNG); s < 0) {
    return bcrypt_error(s);
  }
  std::uint64_t value = 0;
  for (const std::uint8_t b : bytes) value = (value << 8) | b;
  return value;
}
