// The feed's signature: ECDSA P-256 over the SHA-256 of the manifest's
// bytes, made and checked by bcrypt.dll (client/platform/platform.h), and
// the key pair that makes it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "client/feed/keys.h"
#include "client/platform/platform.h"
#include "core/vocabulary.h"

// The code of a signature that does not verify: TRUST_E_BAD_DIGEST. A feed
// without a signature is TRUST_E_NOSIGNATURE, given by whoever found none.
inline constexpr win::DWORD kBadSignature = 0x80096010;
inline constexpr win::DWORD kNoSignature = 0x800B0100;

// The `.sig` file: one line or more (at most kMaxSignatureLines, and
// kMaxSignatureBytes in all), each the base64 of a DER signature, with
// whitespace around them ignored. The manifest is authentic when one line
// verifies: publish puts the new manifest's signature first and the
// current one's after it, before it renames the new manifest over the
// current one, so that a reader who fetches the two while a release is
// published finds a signature of the manifest it has.
inline constexpr std::size_t kMaxSignatureLines = 4;
inline constexpr std::size_t kMaxSignatureBytes = 4096;

// The lines of a `.sig` file that hold anything, trimmed.
std::vector<std::string_view> signature_lines(std::string_view signature_text);

// Whether `signature_text` (the `.sig` file) holds a signature of
// `manifest_bytes` by the key of `public_key_line` (base64 of its
// SubjectPublicKeyInfo DER, whitespace at its ends ignored).
// ERROR_INVALID_PARAMETER for a line that is no such key; kBadSignature
// when no line verifies (none there, too many, not base64, not DER, or a
// signature of other bytes or by another key); bcrypt.dll's error (its
// Win32 code) otherwise.
Status verify_manifest_signature(std::string_view manifest_bytes, std::string_view signature_text,
                                 std::string_view public_key_line);

// The same check with the key itself.
Status verify_signature(std::string_view manifest_bytes, std::string_view signature_text, const EcPublicKey& key);

// The signature of `manifest_bytes` as the `.sig` file holds it: the base64
// of its DER, without a line break. bcrypt.dll's error otherwise
// (ERROR_INVALID_PARAMETER among them for a private value it refuses).
Result<std::string> sign_manifest(std::string_view manifest_bytes, const EcPrivateKey& key);

// A fresh key pair from bcrypt.dll; its error otherwise.
Result<EcPrivateKey> generate_key();
