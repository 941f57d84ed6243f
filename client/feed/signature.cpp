#include "client/feed/signature.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "client/platform/sha256.h"
#include "core/handles.h"

using namespace win;

namespace {

struct KeyTraits {
  static HANDLE invalid() { return nullptr; }
  static bool valid(HANDLE h) { return h != nullptr; }
  static void close(HANDLE h) { BCryptDestroyKey(h); }
};
using UniqueKey = ScopedHandle<KeyTraits>;
using UniqueAlgorithm = ScopedHandle<AlgorithmTraits>;

constexpr ULONG kCoordinate = 32;

Result<UniqueAlgorithm> open_ecdsa() {
  UniqueAlgorithm algorithm;
  if (const NTSTATUS s = BCryptOpenAlgorithmProvider(algorithm.put(), BCRYPT_ECDSA_P256_ALGORITHM); s < 0) {
    return bcrypt_error(s);
  }
  return algorithm;
}

Result<Digest> digest_of(std::string_view bytes) {
  auto sha = Sha256::start();
  if (!sha.ok()) return sha.error();
  if (auto added = sha->add(bytes.data(), bytes.size()); !added.ok()) return added.error();
  return sha->finish();
}

// A key blob: its header, then the coordinates (and the private value).
Bytes key_blob(ULONG magic, const EcPublicKey& key, const std::uint8_t* d) {
  const BCRYPT_ECCKEY_BLOB header{magic, kCoordinate};
  Bytes blob(sizeof header);
  std::memcpy(blob.data(), &header, sizeof header);
  blob.insert(blob.end(), key.x.begin(), key.x.end());
  blob.insert(blob.end(), key.y.begin(), key.y.end());
  if (d != nullptr) blob.insert(blob.end(), d, d + kCoordinate);
  return blob;
}

Result<UniqueKey> import_key(BCRYPT_ALG_HANDLE algorithm, const char16_t* type, Bytes& blob) {
  UniqueKey key;
  const NTSTATUS s = BCryptImportKeyPair(algorithm, type, key.put(), blob.data(), static_cast<ULONG>(blob.size()));
  std::fill(blob.begin(), blob.end(), 0);
  if (s < 0) return bcrypt_error(s);
  return key;
}

}  // namespace

namespace {

// One line of the `.sig` file against the key.
Status verify_line(const Digest& digest, BCRYPT_ALG_HANDLE algorithm, std::string_view line, const EcPublicKey& key) {
  const auto der = base64_decode(trim_ascii_space(line));
  if (!der) return Error::os(kBadSignature);
  const auto raw = read_signature_der(*der);
  if (!raw) return Error::os(kBadSignature);
  Bytes blob = key_blob(BCRYPT_ECDSA_PUBLIC_P256_MAGIC, key, nullptr);
  auto imported = import_key(algorithm, BCRYPT_ECCPUBLIC_BLOB, blob);
  if (!imported.ok()) return imported.error();
  const NTSTATUS s = BCryptVerifySignature(imported->get(), digest.data(), static_cast<ULONG>(digest.size()),
                                           raw->data(), static_cast<ULONG>(raw->size()));
  if (s == STATUS_INVALID_SIGNATURE) return Error::os(kBadSignature);
  if (s < 0) return bcrypt_error(s);
  return success();
}

}  // namespace

std::vector<std::string_view> signature_lines(std::string_view signature_text) {
  std::vector<std::string_view> lines;
  while (!signature_text.empty()) {
    const std::size_t end = signature_text.find('\n');
    const std::string_view line = trim_ascii_space(signature_text.substr(0, end));
    if (!line.empty()) lines.push_back(line);
    if (end == std::string_view::npos) break;
    signature_text.remove_prefix(end + 1);
  }
  return lines;
}

Status verify_signature(std::string_view manifest_bytes, std::string_view signature_text, const EcPublicKey& key) {
  const std::vector<std::string_view> lines = signature_lines(signature_text);
  if (lines.empty() || lines.size() > kMaxSignatureLines || signature_text.size() > kMaxSignatureBytes) {
    return Error::os(kBadSignature);
  }
  auto digest = digest_of(manifest_bytes);
  if (!digest.ok()) return digest.error();
  auto algorithm = open_ecdsa();
  if (!algorithm.ok()) return algorithm.error();
  Status result = Error::os(kBadSignature);
  for (const std::string_view line : lines) {
    Status checked = verify_line(*digest, algorithm->get(), line, key);
    if (checked.ok()) return checked;
    // A failure of bcrypt.dll's own says more than a line that does not
    // verify.
    if (!checked.error().has_code(kBadSignature)) result = checked;
  }
  return result;
}

Status verify_manifest_signature(std::string_view manifest_bytes, std::string_view signature_base64,
                                 std::string_view public_key_line) {
  auto key = read_public_key_line(public_key_line);
  if (!key.ok()) return key.error();
  return verify_signature(manifest_bytes, signature_base64, *key);
}

Result<std::string> sign_manifest(std::string_view manifest_bytes, const EcPrivateKey& key) {
  auto digest = digest_of(manifest_bytes);
  if (!digest.ok()) return digest.error();
  auto algorithm = open_ecdsa();
  if (!algorithm.ok()) return algorithm.error();
  Bytes blob = key_blob(BCRYPT_ECDSA_PRIVATE_P256_MAGIC, key.public_key, key.d.data());
  auto imported = import_key(algorithm->get(), BCRYPT_ECCPRIVATE_BLOB, blob);
  if (!imported.ok()) return imported.error();
  RawSignature raw{};
  ULONG written = 0;
  const NTSTATUS s = BCryptSignHash(imported->get(), digest->data(), static_cast<ULONG>(digest->size()), raw.data(),
                                    static_cast<ULONG>(raw.size()), &written);
  if (s < 0) return bcrypt_error(s);
  if (written != raw.size()) return Error::os(ERROR_INVALID_DATA);
  return base64_encode(signature_der(raw));
}

Result<EcPrivateKey> generate_key() {
  auto algorithm = open_ecdsa();
  if (!algorithm.ok()) return algorithm.error();
  UniqueKey key;
  if (const NTSTATUS s = BCryptGenerateKeyPair(algorithm->get(), key.put(), 256); s < 0) return bcrypt_error(s);
  if (const NTSTATUS s = BCryptFinalizeKeyPair(key.get()); s < 0) return bcrypt_error(s);
  std::array<std::uint8_t, sizeof(BCRYPT_ECCKEY_BLOB) + 3 * kCoordinate> blob{};
  ULONG written = 0;
  const NTSTATUS s =
      BCryptExportKey(key.get(), BCRYPT_ECCPRIVATE_BLOB, blob.data(), static_cast<ULONG>(blob.size()), &written);
  BCRYPT_ECCKEY_BLOB header{};
  std::memcpy(&header, blob.data(), sizeof header);
  EcPrivateKey pair;
  const bool whole = s >= 0 && written == blob.size() && header.dwMagic == BCRYPT_ECDSA_PRIVATE_P256_MAGIC &&
                     header.cbKey == kCoordinate;
  if (whole) {
    const std::uint8_t* p = blob.data() + sizeof header;
    std::copy_n(p, kCoordinate, pair.public_key.x.begin());
    std::copy_n(p + kCoordinate, kCoordinate, pair.public_key.y.begin());
    std::copy_n(p + 2 * kCoordinate, kCoordinate, pair.d.begin());
  }
  std::fill(blob.begin(), blob.end(), 0);
  if (s < 0) return bcrypt_error(s);
  if (!whole) return Error::os(ERROR_INVALID_DATA);
  return pair;
}
