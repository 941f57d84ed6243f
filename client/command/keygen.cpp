/*
 * Makes a signing key pair and leaves it on disk as two new files, or leaves neither.
 * write_key_pair resolves and tests both paths before it generates the key, writes the private
 * file first, and takes it back when the public one fails. write_new_file does both writes; for
 * the private file it turns the SID from user_sid into a security descriptor that applies from the
 * file's creation on.
 */
#include "client/command/keygen.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "client/feed/keys.h"
#include "client/feed/signature.h"
#include "client/platform/platform.h"
#include "client/store/durable_file.h"
#include "core/handles.h"
#include "core/paths.h"

using namespace win;

namespace {

struct LocalTraits {
  static HANDLE invalid() { return nullptr; }
  static bool valid(HANDLE h) { return h != nullptr; }
  static void close(HANDLE h) { LocalFree(h); }
};

Status write_all(HANDLE file, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD written = 0;
    if (!WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written)) return Error::os(GetLastError());
    // A write that succeeds with zero bytes would keep the loop turning for good, so it counts as
    // an error.
    if (written == 0) return Error::os(ERROR_WRITE_FAULT);
    bytes.remove_prefix(written);
  }
  return success();
}

// The SID of the user the process runs as, in text.
Result<std::u16string> user_sid() {
  UniqueHandle token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.put())) return Error::os(GetLastError());
  DWORD needed = 0;
  // This call has no buffer and is expected to fail; only the size it puts in `needed` matters.
  // The SID lies in the same buffer as the TOKEN_USER that points to it, so the buffer must
  // outlive the conversion to text.
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &needed);
  if (needed < sizeof(TOKEN_USER)) return Error::os(GetLastError());
  std::vector<std::uint8_t> buffer(needed);
  if (!GetTokenInformation(token.get(), TokenUser, buffer.data(), needed, &needed)) return Error::os(GetLastError());
  TOKEN_USER user{};
  std::memcpy(&user, buffer.data(), sizeof user);
  char16_t* text = nullptr;
  if (!ConvertSidToStringSidW(user.User.Sid, &text)) return Error::os(GetLastError());
  std::u16string sid(text);
  LocalFree(text);
  return sid;
}

// A new file (CREATE_NEW) with `bytes`, flushed; with `owner_only`,
// created so that only this user may open it. Nothing is left of it on
// failure.
Status write_new_file(const Path& path, std::string_view bytes, bool owner_only) {
  ScopedHandle<LocalTraits> descriptor;
  if (owner_only) {
    auto sid = user_sid();
    if (!sid.ok()) return sid.error();
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(owner_only_sddl(*sid).c_str(), descriptor.put())) {
      return Error::os(GetLastError());
    }
  }
  UniqueFile file(owner_only
                      ? CreateFileW(path.c_str(), GENERIC_WRITE, 0, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, descriptor.get())
                      : CreateFileW(path.c_str(), GENERIC_WRITE, 0, CREATE_NEW, FILE_ATTRIBUTE_NORMAL));
  if (!file.valid()) return Error::os(GetLastError());
  Status written = write_all(file.get(), bytes);
  if (written.ok() && !FlushFileBuffers(file.get())) written = Error::os(GetLastError());
  if (!written.ok()) {
    // The handle was opened with share mode 0, so DeleteFileW would fail until it is closed.
    file.reset();
    DeleteFileW(path.c_str());
  }
  return written;
}

bool exists(const Path& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

}  // namespace

// For S-1-5-18 this gives D:P(A;;FA;;;S-1-5-18); the P keeps out entries inherited from the
// folder.
std::u16string owner_only_sddl(std::u16string_view user_sid) {
  return u"D:P(A;;FA;;;" + std::u16string(user_sid) + u")";
}

Result<KeyFiles> write_key_pair(const Path& private_file, const Path& public_file, const char** failed) {
  *failed = "private";
  auto private_path = to_platform_path(private_file);
  if (!private_path.ok()) return private_path.error();
  *failed = "public";
  auto public_path = to_platform_path(public_file);
  if (!public_path.ok()) return public_path.error();
  *failed = exists(*private_path) ? "private" : exists(*public_path) ? "public" : nullptr;
  if (*failed != nullptr) return Error::os(ERROR_FILE_EXISTS);
  // `failed` is null by now, so an error in making the key names neither file.
  auto key = generate_key();
  if (!key.ok()) return key.error();
  std::string pem = private_key_pem(*key);
  std::fill(key->d.begin(), key->d.end(), 0);
  KeyFiles files;
  files.public_line = public_key_line(key->public_key);
  *failed = "private";
  const Status written = write_new_file(*private_path, pem, true);
  std::fill(pem.begin(), pem.end(), '\0');
  if (!written.ok()) return written.error();
  *failed = "public";
  if (Status p = write_new_file(*public_path, files.public_line + "\n", false); !p.ok()) {
    // Also reached when both arguments name the same new file: both pass the test above, then
    // CREATE_NEW refuses the second and the first is removed.
    DeleteFileW(private_path->c_str());
    return p.error();
  }
  *failed = nullptr;
  return files;
}
