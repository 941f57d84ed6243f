// bcrypt.dll's keys and signatures on the in-memory Windows: a stand-in for
// ECDSA P-256 with the same blobs, sizes and statuses, not its arithmetic.
// A key's point is derived from its private value by SHA-256, and a
// signature (r, s) of a hash is r = H(point, hash, a counter) and
// s = H(point, hash, r): only the same key's point over the same hash
// verifies. The real ECDSA is tested against OpenSSL under Wine
// (tests/windows/kit_feed_test.cpp).
#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "client/platform/platform.h"
#include "tests/host/fake_state.h"
#include "tests/host/fake_windows.h"

namespace {

using namespace fake::detail;
using namespace win;

// Keys live as entries in the handle table of the in-memory Windows: generating or importing one
// fills a Key and add_key hands out its handle, which key_of turns back into the Key for export,
// signing and verifying. Where enter yields a code, a call ends before it changes state here; only
// BCryptDestroyKey goes on regardless. The rest answers who runs the process and which security
// descriptor a file was given. Strings handed to callers stay in world().local_memory until
// LocalFree.
constexpr NTSTATUS kInvalidHandle = static_cast<NTSTATUS>(0xC0000008);
constexpr NTSTATUS kInvalidParameter = static_cast<NTSTATUS>(0xC000000D);
constexpr NTSTATUS kBufferTooSmall = static_cast<NTSTATUS>(0xC0000023);
constexpr ULONG kCoordinate = 32;
constexpr ULONG kHeader = sizeof(BCRYPT_ECCKEY_BLOB);

using Bytes32 = std::array<std::uint8_t, 32>;

// The parts are joined without separators, so two inputs stay distinct only because the callers
// pass parts of fixed size and put a text of varying length, such as the counter, last. The label
// keeps hashes for different uses apart. sha256 returns 32 raw bytes, which fill the result
// exactly.
Bytes32 hash_of(std::string_view label, std::initializer_list<std::string_view> parts) {
  std::string all(label);
  for (const std::string_view p : parts) all += p;
  const std::string d = fake::sha256(all);
  Bytes32 out{};
  std::memcpy(out.data(), d.data(), out.size());
  return out;
}

std::string_view view(const Bytes32& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }
std::string_view view(const std::uint8_t* p, std::size_t n) { return {reinterpret_cast<const char*>(p), n}; }

// Needs d to be set first and overwrites x and y. The same d gives the same point, which is what
// lets BCryptImportKeyPair check a private blob.
void derive_point(Key& key) {
  key.x = hash_of("fake ecdsa x", {view(key.d)});
  key.y = hash_of("fake ecdsa y", {view(key.d)});
}

// The algorithm name is compared as well as the kind, so a SHA256 provider's handle is refused for
// key calls.
bool is_ecdsa(BCRYPT_ALG_HANDLE algorithm) {
  const HandleEntry* e = find_handle(algorithm);
  return e != nullptr && e->kind == HandleKind::Algorithm && e->algorithm == u"ECDSA_P256";
}

// Null for an unknown handle or one of another kind. The pointer belongs to the handle's entry, so
// it must not be used after BCryptDestroyKey.
Key* key_of(BCRYPT_KEY_HANDLE key) {
  HandleEntry* e = find_handle(key);
  return e != nullptr && e->kind == HandleKind::Key ? e->key.get() : nullptr;
}

BCRYPT_KEY_HANDLE add_key(Key key) {
  HandleEntry e;
  e.kind = e.original = HandleKind::Key;
  e.key = std::make_shared<Key>(key);
  return add_handle(std::move(e));
}

// A null name becomes an empty one, which then fails as an unknown blob type instead of being
// read.
std::u16string text(const char16_t* s) { return s == nullptr ? std::u16string() : std::u16string(s); }

}  // namespace

namespace win {

NTSTATUS BCryptGenerateKeyPair(BCRYPT_ALG_HANDLE algorithm, BCRYPT_KEY_HANDLE* key, ULONG length) {
  if (auto code = enter("BCryptGenerateKeyPair", {}, "length=" + std::to_string(length))) return status_for(*code);
  if (!is_ecdsa(algorithm)) return kInvalidHandle;
  if (length != 256) return kInvalidParameter;
  Key k;
  // The counter is shared with signing and BCryptGenRandom. Keys therefore differ within a run but
  // repeat from the same starting state, and an extra draw earlier changes the later keys.
  const std::string seed = std::to_string(world().next_random++);
  k.d = hash_of("fake ecdsa d", {seed});
  k.has_private = true;
  derive_point(k);
  *key = add_key(k);
  return 0;
}

NTSTATUS BCryptFinalizeKeyPair(BCRYPT_KEY_HANDLE key) {
  if (auto code = enter("BCryptFinalizeKeyPair", {}, "")) return status_for(*code);
  // The point was already derived when the key was generated, so only the handle is checked.
  return key_of(key) == nullptr ? kInvalidHandle : 0;
}

NTSTATUS BCryptImportKeyPair(BCRYPT_ALG_HANDLE algorithm, const char16_t* blob_type, BCRYPT_KEY_HANDLE* key,
                             const std::uint8_t* input, ULONG size) {
  const std::u16string type = text(blob_type);
  if (auto code = enter("BCryptImportKeyPair", type, "size=" + std::to_string(size))) return status_for(*code);
  if (!is_ecdsa(algorithm)) return kInvalidHandle;
  const bool is_private = type == u"ECCPRIVATEBLOB";
  if (!is_private && type != u"ECCPUBLICBLOB") return kInvalidParameter;
  // The size must match exactly: header plus 64 bytes for a public key, header plus 96 for a
  // private one. This also keeps the copies below within the input.
  if (size != kHeader + (is_private ? 3 : 2) * kCoordinate) return kInvalidParameter;
  BCRYPT_ECCKEY_BLOB header{};
  std::memcpy(&header, input, kHeader);
  const ULONG magic = is_private ? BCRYPT_ECDSA_PRIVATE_P256_MAGIC : BCRYPT_ECDSA_PUBLIC_P256_MAGIC;
  // The magic must agree with the blob type named by the caller, so a public header in a blob
  // passed as private is refused.
  if (header.dwMagic != magic || header.cbKey != kCoordinate) return kInvalidParameter;
  Key k;
  std::memcpy(k.x.data(), input + kHeader, kCoordinate);
  std::memcpy(k.y.data(), input + kHeader + kCoordinate, kCoordinate);
  if (is_private) {
    std::memcpy(k.d.data(), input + kHeader + 2 * kCoordinate, kCoordinate);
    k.has_private = true;
    // A private value whose point is another is no key pair.
    Key derived = k;
    derive_point(derived);
    if (derived.x != k.x || derived.y != k.y) return kInvalidParameter;
  }
  *key = add_key(k);
  return 0;
}

NTSTATUS BCryptExportKey(BCRYPT_KEY_HANDLE key, const char16_t* blob_type, std::uint8_t* output, ULONG size,
                         ULONG* result) {
  const std::u16string type = text(blob_type);
  if (auto code = enter("BCryptExportKey", type, "size=" + std::to_string(size))) return status_for(*code);
  const Key* k = key_of(key);
  if (k == nullptr) return kInvalidHandle;
  const bool is_private = type == u"ECCPRIVATEBLOB";
  // A key imported from a public blob has no d to give, so it can be exported only as public.
  if ((!is_private && type != u"ECCPUBLICBLOB") || (is_private && !k->has_private)) return kInvalidParameter;
  const ULONG needed = kHeader + (is_private ? 3 : 2) * kCoordinate;
  *result = needed;
  // A null output asks for the size alone. The size is written before this test and the next, so a
  // caller with too small a buffer learns it too.
  if (output == nullptr) return 0;
  if (size < needed) return kBufferTooSmall;
  const BCRYPT_ECCKEY_BLOB header{is_private ? BCRYPT_ECDSA_PRIVATE_P256_MAGIC : BCRYPT_ECDSA_PUBLIC_P256_MAGIC,
                                  kCoordinate};
  std::memcpy(output, &header, kHeader);
  std::memcpy(output + kHeader, k->x.data(), kCoordinate);
  std::memcpy(output + kHeader + kCoordinate, k->y.data(), kCoordinate);
  if (is_private) std::memcpy(output + kHeader + 2 * kCoordinate, k->d.data(), kCoordinate);
  return 0;
}

NTSTATUS BCryptSignHash(BCRYPT_KEY_HANDLE key, const std::uint8_t* hash, ULONG hash_size, std::uint8_t* output,
                        ULONG size, ULONG* result) {
  if (auto code = enter("BCryptSignHash", {}, "size=" + std::to_string(hash_size))) return status_for(*code);
  const Key* k = key_of(key);
  if (k == nullptr) return kInvalidHandle;
  if (!k->has_private || hash_size != 32) return kInvalidParameter;
  *result = 2 * kCoordinate;
  // The size query returns before the counter is drawn, so asking first does not change the
  // signature that follows.
  if (output == nullptr) return 0;
  if (size < 2 * kCoordinate) return kBufferTooSmall;
  // A counter in r, as the real signatures differ each time.
  const std::string nonce = std::to_string(world().next_random++);
  const Bytes32 r = hash_of("fake ecdsa r", {view(k->x), view(k->y), view(hash, hash_size), nonce});
  // The counter is not hashed here, only r, which travels in the signature. BCryptVerifySignature
  // can thus recompute s without knowing the counter.
  const Bytes32 s = hash_of("fake ecdsa s", {view(k->x), view(k->y), view(hash, hash_size), view(r)});
  std::memcpy(output, r.data(), kCoordinate);
  std::memcpy(output + kCoordinate, s.data(), kCoordinate);
  return 0;
}

NTSTATUS BCryptVerifySignature(BCRYPT_KEY_HANDLE key, const std::uint8_t* hash, ULONG hash_size,
                               const std::uint8_t* signature, ULONG size) {
  if (auto code = enter("BCryptVerifySignature", {}, "size=" + std::to_string(size))) return status_for(*code);
  const Key* k = key_of(key);
  if (k == nullptr) return kInvalidHandle;
  if (hash_size != 32) return kInvalidParameter;
  // A signature of the wrong length is reported as invalid, while a hash of the wrong length above
  // is a parameter error.
  if (size != 2 * kCoordinate) return STATUS_INVALID_SIGNATURE;
  Bytes32 r{};
  std::memcpy(r.data(), signature, kCoordinate);
  // Altering r changes the s expected here, so a change to either half makes the comparison fail.
  const Bytes32 s = hash_of("fake ecdsa s", {view(k->x), view(k->y), view(hash, hash_size), view(r)});
  return std::equal(s.begin(), s.end(), signature + kCoordinate) ? 0 : STATUS_INVALID_SIGNATURE;
}

// The user the fake's process runs as.
constexpr char16_t kUserSid[] = u"S-1-5-21-1004336348-1177238915-682003330-1001";
// Its SID in memory: the fake's SID is its text.
const std::u16string kUserSidText = kUserSid;

BOOL OpenProcessToken(HANDLE process, DWORD access, HANDLE* token) {
  if (enter("OpenProcessToken", {}, "access=" + std::to_string(access))) return FALSE;
  if (process != GetCurrentProcess()) return FALSE;
  HandleEntry e;
  e.kind = e.original = HandleKind::Token;
  *token = add_handle(std::move(e));
  return TRUE;
}

BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS cls, void* info, DWORD size, DWORD* needed) {
  if (enter("GetTokenInformation", {}, "class=" + std::to_string(cls) + " size=" + std::to_string(size))) return FALSE;
  const HandleEntry* e = find_handle(token);
  if (e == nullptr || e->kind != HandleKind::Token) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (cls != TokenUser) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *needed = sizeof(TOKEN_USER);
  // Callers may ask with no buffer first: the needed size is already set when this fails.
  if (info == nullptr || size < sizeof(TOKEN_USER)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  TOKEN_USER user{};
  // The SID points at the static string, not into the caller's buffer, and ConvertSidToStringSidW
  // casts it back to that string type.
  user.User.Sid = const_cast<std::u16string*>(&kUserSidText);
  std::memcpy(info, &user, sizeof user);
  return TRUE;
}

BOOL ConvertSidToStringSidW(void* sid, char16_t** text) {
  if (enter("ConvertSidToStringSidW", {}, "")) return FALSE;
  auto copy = std::make_shared<std::u16string>(*static_cast<const std::u16string*>(sid));
  *text = copy->data();
  // The key is the character pointer, since that is what the caller passes to LocalFree. The
  // shared pointer keeps the string, and so that address, alive until then.
  world().local_memory[copy->data()] = copy;
  return TRUE;
}

BOOL ConvertStringSecurityDescriptorToSecurityDescriptorW(const char16_t* sddl, void** descriptor) {
  if (enter("ConvertStringSecurityDescriptorToSecurityDescriptorW", text(sddl), "")) return FALSE;
  // The descriptor is its SDDL, for the file it is given to.
  auto copy = std::make_shared<std::u16string>(text(sddl));
  *descriptor = copy.get();
  // Here the key is the string object itself, because CreateFileW casts the descriptor back to a
  // string.
  world().local_memory[copy.get()] = copy;
  return TRUE;
}

void* LocalFree(void* memory) {
  // Null is accepted. Freeing the same pointer twice finds no entry the second time and is
  // reported as a problem.
  if (memory != nullptr && world().local_memory.erase(memory) == 0) {
    problem("LocalFree of memory the fake did not hand out");
  }
  return nullptr;
}

HANDLE CreateFileW(const char16_t* path, DWORD access, DWORD share, DWORD disposition, DWORD flags,
                   void* security_descriptor) {
  // The overload without a descriptor does the opening. The descriptor is recorded only on success
  // and as a copy, so the caller may free it afterwards. It is filed under the path as spelled,
  // and security_of needs the same spelling.
  const HANDLE h = CreateFileW(path, access, share, disposition, flags);
  if (h != INVALID_HANDLE_VALUE && security_descriptor != nullptr) {
    world().security[text(path)] = fake::utf8(*static_cast<const std::u16string*>(security_descriptor));
  }
  return h;
}

NTSTATUS BCryptDestroyKey(BCRYPT_KEY_HANDLE key) {
  // The result is ignored, so an injected failure does not keep the key from being destroyed.
  enter("BCryptDestroyKey", {}, "");
  if (key_of(key) == nullptr) {
    problem("BCryptDestroyKey on " + fake::describe_handle(key));
    return kInvalidHandle;
  }
  world().handles.erase(handle_value(key));
  return 0;
}

}  // namespace win

std::string fake::user_sid() { return fake::utf8(win::kUserSid); }

std::string fake::security_of(const std::u16string& path) {
  // A path with no recorded descriptor gives an empty string.
  const auto found = world().security.find(path);
  return found == world().security.end() ? std::string() : found->second;
}
