// SHA-256 from the system (bcrypt.dll), fed piece by piece.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "client/platform/platform.h"
#include "core/handles.h"
#include "core/vocabulary.h"

using Digest = std::array<std::uint8_t, 32>;

struct AlgorithmTraits {
  static win::HANDLE invalid() { return nullptr; }
  static bool valid(win::HANDLE h) { return h != nullptr; }
  static void close(win::HANDLE h) { win::BCryptCloseAlgorithmProvider(h); }
};
struct HashTraits {
  static win::HANDLE invalid() { return nullptr; }
  static bool valid(win::HANDLE h) { return h != nullptr; }
  static void close(win::HANDLE h) { win::BCryptDestroyHash(h); }
};

class Sha256 {
 public:
  // A fresh hash; the error of bcrypt.dll as a Win32 code.
  static Result<Sha256> start();

  Status add(const void* data, std::size_t size);
  // The digest of everything added; the hash is used up.
  Result<Digest> finish();

 private:
  ScopedHandle<AlgorithmTraits> algorithm_;
  ScopedHandle<HashTraits> hash_;
};

// A status of bcrypt.dll as the error of its Win32 code.
Error bcrypt_error(win::NTSTATUS status);

namespace kit {

win::DWORD sha256_from_hex(const char16_t* hex, unsigned char digest[32]);

}  // namespace kit
