#include "client/platform/random_number.h"

#include "client/platform/platform.h"
#include "client/platform/sha256.h"

using namespace win;

Result<std::uint64_t> random_number() {
  std::uint8_t bytes[8] = {};
  if (const NTSTATUS s = BCryptGenRandom(bytes, sizeof bytes, BCRYPT_USE_SYSTEM_PREFERRED_RNG); s < 0) {
    return bcrypt_error(s);
  }
  std::uint64_t value = 0;
  for (const std::uint8_t b : bytes) value = (value << 8) | b;
  return value;
}
