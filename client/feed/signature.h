// The feed's signature: ECDSA P-256 over the SHA-256 of the manifest's
// bytes, made and checked by bcrypt.dll (client/platform/platform.h), and
// the key pair that makes it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "client/feed/keys.h"
#include "client/platform/platform.h"
#include "core/vocabulary.h"

// The code of a signature that does not verify: TRUST_E_BAD_DIGEST. A feed
// without a signature is TRUST_E_NOSIGNATURE, given by whoever found none.
inline constexpr win::DWORD kBadSignature = 0x80096010;
inline constexpr win::DWORD kNoSignature = 0x800B0100;

// Whether `signature_base64` (the `.sig` file: base64 of the DER
// signature, whitespace at its ends ignored) is the signature of
// `manifest_bytes` by the key of `public_key_line` (base64 of its
// SubjectPublicKeyInfo DER). ERROR_INVALID_PARAMETER for a line that is no
// such key; kBadSignature for a signature that is not base64, not DER or
// does not verify; bcrypt.dll's error (its Win32 code) otherwise.
Status verify_manifest_signature(std::string_view manifest_bytes, std::string_view signature_base64,
                                 std::string_view public_key_line);

// The same check with the key itself.
Status verify_signature(std::string_view manifest_bytes, std::string_view signature_base64, const EcPublicKey& key);

// The signature of `manifest_bytes` as the `.sig` file holds it: the base64
// of its DER, without a line break. bcrypt.dll's error otherwise
// (ERROR_INVALID_PARAMETER among them for a private value it refuses).
Result<std::string> sign_manifest(std::string_view manifest_bytes, const EcPrivateKey& key);

// A fresh key pair from bcrypt.dll; its error otherwise.
Result<EcPrivateKey> generate_key();
