// The feed's keys and signatures in the forms OpenSSL reads and writes:
// an ECDSA P-256 public key as SubjectPublicKeyInfo DER (RFC 5480), its
// private key as PKCS#8 (RFC 5208, RFC 5915) in PEM, and a signature as the
// DER SEQUENCE of r and s. Pure functions; the arithmetic is bcrypt.dll's
// (client/feed/signature.h).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "client/feed/base64.h"
#include "core/vocabulary.h"

// A point of the curve, its coordinates big-endian.
struct EcPublicKey {
  std::array<std::uint8_t, 32> x{};
  std::array<std::uint8_t, 32> y{};
  bool operator==(const EcPublicKey&) const = default;
};

struct EcPrivateKey {
  EcPublicKey public_key;
  std::array<std::uint8_t, 32> d{};
};

// r and s, 32 bytes each, big-endian: the form bcrypt.dll signs and
// verifies.
using RawSignature = std::array<std::uint8_t, 64>;

// SubjectPublicKeyInfo DER of an uncompressed P-256 point (91 bytes).
Bytes public_key_der(const EcPublicKey& key);
// The point of such DER; nullopt for any other key, a compressed point
// included.
std::optional<EcPublicKey> read_public_key_der(std::span<const std::uint8_t> der);

// The public key's line: the base64 of its SubjectPublicKeyInfo DER, what
// `openssl ec -pubout -outform DER | base64 -w0` prints.
std::string public_key_line(const EcPublicKey& key);
// The key of such a line, whitespace at its ends ignored;
// ERROR_INVALID_PARAMETER for anything else.
Result<EcPublicKey> read_public_key_line(std::string_view line);

// The private key as PKCS#8 PEM ("-----BEGIN PRIVATE KEY-----"), with its
// public key inside, as `openssl genpkey` writes it.
std::string private_key_pem(const EcPrivateKey& key);
// The key of a PEM file: PKCS#8 ("PRIVATE KEY") or SEC1 ("EC PRIVATE
// KEY") of a P-256 key that holds its public key (OpenSSL writes it in
// both). ERROR_INVALID_DATA for anything else: another curve or algorithm,
// an encrypted key, a key without its public key.
Result<EcPrivateKey> read_private_key_pem(std::string_view text);

// The DER SEQUENCE { INTEGER r, INTEGER s } of a signature, as OpenSSL
// writes it.
Bytes signature_der(const RawSignature& signature);
// r and s of such DER; nullopt for anything else (a value of zero, one
// not in its shortest form, bytes after it).
std::optional<RawSignature> read_signature_der(std::span<const std::uint8_t> der);

// The body of the first PEM block labelled `label`, decoded; nullopt when
// there is none or it is not base64.
std::optional<Bytes> read_pem(std::string_view text, std::string_view label);
// A PEM block: the label's lines around the base64 in lines of 64.
std::string write_pem(std::string_view label, const Bytes& bytes);
