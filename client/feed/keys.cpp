#include "client/feed/keys.h"

#include <algorithm>
#include <cstring>

#include "client/feed/der.h"
#include "client/platform/platform.h"

namespace {

// id-ecPublicKey (1.2.840.10045.2.1) and prime256v1 (1.2.840.10045.3.1.7).
constexpr std::uint8_t kEcPublicKeyOid[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};
constexpr std::uint8_t kP256Oid[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};

bool same(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// AlgorithmIdentifier { id-ecPublicKey, prime256v1 }.
Bytes algorithm_identifier() {
  Bytes content;
  der::append(content, der::kObjectId, kEcPublicKeyOid);
  der::append(content, der::kObjectId, kP256Oid);
  Bytes out;
  der::append(out, der::kSequence, content);
  return out;
}

bool read_algorithm_identifier(der::Reader& reader) {
  const auto content = reader.read(der::kSequence);
  if (!content) return false;
  der::Reader inner(*content);
  const auto algorithm = inner.read(der::kObjectId);
  const auto curve = inner.read(der::kObjectId);
  return algorithm && curve && inner.done() && same(*algorithm, kEcPublicKeyOid) && same(*curve, kP256Oid);
}

// The BIT STRING of an uncompressed point: no unused bits, 0x04, x, y.
Bytes point_bits(const EcPublicKey& key) {
  Bytes bits{0x00, 0x04};
  bits.insert(bits.end(), key.x.begin(), key.x.end());
  bits.insert(bits.end(), key.y.begin(), key.y.end());
  return bits;
}

std::optional<EcPublicKey> read_point_bits(std::span<const std::uint8_t> bits) {
  if (bits.size() != 66 || bits[0] != 0x00 || bits[1] != 0x04) return std::nullopt;
  EcPublicKey key;
  std::copy_n(bits.begin() + 2, 32, key.x.begin());
  std::copy_n(bits.begin() + 34, 32, key.y.begin());
  return key;
}

constexpr std::uint8_t kVersion0[] = {0x00};
constexpr std::uint8_t kVersion1[] = {0x01};

// ECPrivateKey (RFC 5915): version 1, the private value, the curve (which
// PKCS#8 leaves to its own algorithm identifier and SEC1 must name), the
// public key.
std::optional<EcPrivateKey> read_ec_private_key(std::span<const std::uint8_t> der, bool curve_needed) {
  der::Reader outer(der);
  const auto content = outer.read(der::kSequence);
  if (!content || !outer.done()) return std::nullopt;
  der::Reader reader(*content);
  const auto version = reader.read(der::kInteger);
  const auto d = reader.read(der::kOctetString);
  if (!version || !same(*version, kVersion1) || !d || d->size() != 32) return std::nullopt;
  if (reader.next_is(der::kContext0)) {
    const auto parameters = reader.read(der::kContext0);
    if (!parameters) return std::nullopt;
    der::Reader curve_reader(*parameters);
    const auto curve = curve_reader.read(der::kObjectId);
    if (!curve || !curve_reader.done() || !same(*curve, kP256Oid)) return std::nullopt;
  } else if (curve_needed) {
    return std::nullopt;
  }
  const auto tagged = reader.read(der::kContext1);
  if (!tagged || !reader.done()) return std::nullopt;
  der::Reader bits_reader(*tagged);
  const auto bits = bits_reader.read(der::kBitString);
  if (!bits || !bits_reader.done()) return std::nullopt;
  const auto point = read_point_bits(*bits);
  if (!point) return std::nullopt;
  EcPrivateKey key;
  key.public_key = *point;
  std::copy(d->begin(), d->end(), key.d.begin());
  return key;
}

std::optional<EcPrivateKey> read_pkcs8(std::span<const std::uint8_t> der) {
  der::Reader outer(der);
  const auto content = outer.read(der::kSequence);
  if (!content || !outer.done()) return std::nullopt;
  der::Reader reader(*content);
  const auto version = reader.read(der::kInteger);
  if (!version || !same(*version, kVersion0) || !read_algorithm_identifier(reader)) return std::nullopt;
  const auto inner = reader.read(der::kOctetString);
  // Attributes ([0]) may follow; a key of ours has none to heed.
  if (!inner || !(reader.done() || reader.next_is(der::kContext0))) return std::nullopt;
  return read_ec_private_key(*inner, false);
}

}  // namespace

Bytes public_key_der(const EcPublicKey& key) {
  Bytes content = algorithm_identifier();
  der::append(content, der::kBitString, point_bits(key));
  Bytes out;
  der::append(out, der::kSequence, content);
  return out;
}

std::optional<EcPublicKey> read_public_key_der(std::span<const std::uint8_t> der) {
  der::Reader outer(der);
  const auto content = outer.read(der::kSequence);
  if (!content || !outer.done()) return std::nullopt;
  der::Reader reader(*content);
  if (!read_algorithm_identifier(reader)) return std::nullopt;
  const auto bits = reader.read(der::kBitString);
  if (!bits || !reader.done()) return std::nullopt;
  return read_point_bits(*bits);
}

std::string public_key_line(const EcPublicKey& key) { return base64_encode(public_key_der(key)); }

Result<EcPublicKey> read_public_key_line(std::string_view line) {
  const auto der = base64_decode(trim_ascii_space(line));
  if (!der) return Error::os(win::ERROR_INVALID_PARAMETER);
  const auto key = read_public_key_der(*der);
  if (!key) return Error::os(win::ERROR_INVALID_PARAMETER);
  return *key;
}

std::string private_key_pem(const EcPrivateKey& key) {
  Bytes ec;
  der::append(ec, der::kInteger, kVersion1);
  der::append(ec, der::kOctetString, key.d);
  Bytes bits;
  der::append(bits, der::kBitString, point_bits(key.public_key));
  der::append(ec, der::kContext1, bits);
  Bytes ec_private_key;
  der::append(ec_private_key, der::kSequence, ec);

  Bytes info;
  der::append(info, der::kInteger, kVersion0);
  const Bytes algorithm = algorithm_identifier();
  info.insert(info.end(), algorithm.begin(), algorithm.end());
  der::append(info, der::kOctetString, ec_private_key);
  Bytes pkcs8;
  der::append(pkcs8, der::kSequence, info);
  std::string pem = write_pem("PRIVATE KEY", pkcs8);
  std::fill(ec.begin(), ec.end(), 0);
  std::fill(ec_private_key.begin(), ec_private_key.end(), 0);
  std::fill(info.begin(), info.end(), 0);
  std::fill(pkcs8.begin(), pkcs8.end(), 0);
  return pem;
}

Result<EcPrivateKey> read_private_key_pem(std::string_view text) {
  std::optional<EcPrivateKey> key;
  if (auto der = read_pem(text, "PRIVATE KEY")) {
    key = read_pkcs8(*der);
    std::fill(der->begin(), der->end(), 0);
  } else if (auto sec1 = read_pem(text, "EC PRIVATE KEY")) {
    key = read_ec_private_key(*sec1, true);
    std::fill(sec1->begin(), sec1->end(), 0);
  }
  if (!key) return Error::os(win::ERROR_INVALID_DATA);
  return *key;
}

Bytes signature_der(const RawSignature& signature) {
  Bytes content;
  der::append(content, der::kInteger, der::unsigned_content(std::span(signature).first(32)));
  der::append(content, der::kInteger, der::unsigned_content(std::span(signature).last(32)));
  Bytes out;
  der::append(out, der::kSequence, content);
  return out;
}

std::optional<RawSignature> read_signature_der(std::span<const std::uint8_t> der) {
  der::Reader outer(der);
  const auto content = outer.read(der::kSequence);
  if (!content || !outer.done()) return std::nullopt;
  der::Reader reader(*content);
  const auto r = reader.read(der::kInteger);
  const auto s = reader.read(der::kInteger);
  if (!r || !s || !reader.done()) return std::nullopt;
  const auto r_bytes = der::read_unsigned(*r, 32);
  const auto s_bytes = der::read_unsigned(*s, 32);
  if (!r_bytes || !s_bytes) return std::nullopt;
  RawSignature raw;
  std::copy(r_bytes->begin(), r_bytes->end(), raw.begin());
  std::copy(s_bytes->begin(), s_bytes->end(), raw.begin() + 32);
  return raw;
}

std::optional<Bytes> read_pem(std::string_view text, std::string_view label) {
  const std::string begin = "-----BEGIN " + std::string(label) + "-----";
  const std::string end = "-----END " + std::string(label) + "-----";
  std::size_t pos = 0;
  bool inside = false;
  std::string body;
  while (pos < text.size()) {
    std::size_t next = text.find('\n', pos);
    if (next == std::string_view::npos) next = text.size();
    const std::string_view line = trim_ascii_space(text.substr(pos, next - pos));
    pos = next + 1;
    if (!inside) {
      inside = line == begin;
      continue;
    }
    if (line == end) return base64_decode(body);
    // Headers ("Proc-Type: 4,ENCRYPTED") make the body something else.
    if (line.find(':') != std::string_view::npos) return std::nullopt;
    body += line;
  }
  return std::nullopt;
}

std::string write_pem(std::string_view label, const Bytes& bytes) {
  const std::string body = base64_encode(bytes);
  std::string pem = "-----BEGIN " + std::string(label) + "-----\n";
  for (std::size_t i = 0; i < body.size(); i += 64) pem += body.substr(i, 64) + "\n";
  pem += "-----END " + std::string(label) + "-----\n";
  return pem;
}
