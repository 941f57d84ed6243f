/*
 * Turns a build folder into a signed release in a feed folder. publish_release reads the key, has
 * BuildWalk fingerprint the files into a manifest, and compares that with what the channel holds
 * now. It then stores each distinct content under its SHA-256, and writes the signature and last
 * the manifest, so that a new manifest appears only after the contents it names. `failed_at` is
 * shared by all steps: it is set ahead of the work, so an early return leaves the text that goes
 * with the error.
 */
#include "client/command/publish.h"

#include <algorithm>
#include <map>

#include "client/feed/keys.h"
#include "client/feed/manifest.h"
#include "client/feed/signature.h"
#include "client/feed/version.h"
#include "client/files/file_copy.h"
#include "client/files/file_moves.h"
#include "client/files/fresh_file.h"
#include "client/base/target_names.h"
#include "client/platform/platform.h"
#include "client/platform/sha256.h"
#include "client/store/durable_file.h"
#include "core/handles.h"
#include "core/listing.h"
#include "core/paths.h"
#include "core/text.h"

using namespace win;

namespace {

// The key file is small; anything larger is no key of ours.
constexpr std::size_t kMaxKeyFileBytes = 64 * 1024;
// Contents of all channels share this folder; only the names of the manifest and its signature
// carry the channel.
constexpr std::u16string_view kFilesFolder = u"files";
constexpr std::u16string_view kTemporarySuffix = u".tmp";

// Both values come from one reading of the file, so they describe the same bytes.
struct Fingerprint {
  std::uint64_t size = 0;
  Digest sha256{};
};

// A file's size and SHA-256, read to its end; with `copy`, each piece
// written there as well.
Result<Fingerprint> read_file(const Path& path, HANDLE copy) {
  // Sharing only reads keeps writers out while the file is hashed. A link put in the file's place
  // since the walk is opened as itself, not followed.
  UniqueFile file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING,
                              FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_OPEN_REPARSE_POINT));
  if (!file.valid()) return Error::os(GetLastError());
  auto sha = Sha256::start();
  if (!sha.ok()) return sha.error();
  Fingerprint print;
  const DWORD code = read_pieces(file.get(), [&](const std::uint8_t* data, DWORD size) -> DWORD {
    if (auto added = sha->add(data, size); !added.ok()) return static_cast<DWORD>(added.error().code);
    print.size += size;
    if (copy == nullptr) return 0;
    DWORD written = 0;
    if (!WriteFile(copy, data, size, &written)) return GetLastError();
    // The digest already covers the whole piece, so a short write must fail or the copy would
    // differ from its fingerprint.
    return written == size ? 0 : ERROR_WRITE_FAULT;
  });
  if (code != 0) return Error::os(code);
  auto digest = sha->finish();
  if (!digest.ok()) return digest.error();
  print.sha256 = *digest;
  return print;
}

// Keeps references to the root and to `failed_at`, so both must outlive it. It serves for one call
// of files(), which moves the collected list out.
class BuildWalk {
 public:
  BuildWalk(const Path& root, std::string& failed_at) : root_(root), failed_at_(failed_at) {}

  // Every file below the root, by its relative path, with its fingerprint.
  Result<std::vector<ManifestFile>> files() {
    if (Status walked = walk(Path()); !walked.ok()) return walked.error();
    // A directory's listing order is not fixed. Sorting makes the same build give the same
    // manifest bytes, on which the test for an unchanged release depends.
    std::sort(files_.begin(), files_.end(),
              [](const ManifestFile& a, const ManifestFile& b) { return a.path < b.path; });
    return std::move(files_);
  }

 private:
  // Records the place and hands back the error in one step; an empty relative path stands for the
  // root itself.
  Status refuse(const Path& relative, DWORD code) {
    failed_at_ = relative.empty() ? "the build folder " + to_utf8_lossy(root_)
                                  : to_utf8_lossy(relative) + " in the build folder";
    return Error::os(code);
  }

  // Goes depth first and stops at the first entry it refuses. Folders get no entry of their own,
  // so an empty one leaves no trace in the manifest.
  Status walk(const Path& relative) {
    auto listing = list_directory(relative.empty() ? root_ : join_path(root_, relative));
    if (!listing.ok()) return refuse(relative, static_cast<DWORD>(listing.error().code));
    while (auto entry = next_entry(*listing)) {
      if (!entry->ok()) return refuse(relative, static_cast<DWORD>(entry->error().code));
      const Entry& e = entry->value();
      const Path path = relative.empty() ? e.name : relative + u"\\" + e.name;
      if (!to_utf8_strict(path)) return refuse(path, ERROR_NO_UNICODE_TRANSLATION);
      // Tested before the directory flag, because a junction carries both; followed, it could lead
      // out of the build folder or round in a circle.
      if ((e.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return refuse(path, ERROR_REPARSE_POINT_ENCOUNTERED);
      if ((e.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        if (const DWORD code = manifest_path_defect(path)) return refuse(path, code);
        // The deeper call has already named the exact entry; calling refuse again would replace it
        // with this folder.
        if (Status below = walk(path); !below.ok()) return below;
        continue;
      }
      if (path.size() > kMaxManifestPathUnits) return refuse(path, ERROR_FILENAME_EXCED_RANGE);
      if (const DWORD code = manifest_path_defect(path)) return refuse(path, code);
      // Tested before the push, so the list never grows past kMaxManifestFiles.
      if (files_.size() == kMaxManifestFiles) return refuse(path, ERROR_INVALID_DATA);
      auto print = read_file(join_path(root_, path), nullptr);
      if (!print.ok()) return refuse(path, static_cast<DWORD>(print.error().code));
      files_.push_back({path, print->size, print->sha256});
    }
    return success();
  }

  const Path& root_;
  std::string& failed_at_;
  std::vector<ManifestFile> files_;
};

// Puts the content of `source` (whose fingerprint the walk took) at
// `blob`, unless that holds it already; whether it copied.
Result<bool> store_content(const Path& source, const ManifestFile& file, const Path& files_dir, const Path& blob) {
  const bool present = GetFileAttributesW(blob.c_str()) != INVALID_FILE_ATTRIBUTES;
  if (present) {
    auto held = read_file(blob, nullptr);
    // A blob that cannot be read, or whose content does not match its name, falls through and is
    // replaced.
    if (held.ok() && held->size == file.size && held->sha256 == file.sha256) return false;
  }
  // The copy grows under a temporary name in the same folder, so the blob's name only ever
  // receives a finished, flushed file by a rename.
  auto fresh = create_fresh_file(files_dir, temporary_name, 0);
  if (!fresh.ok()) return fresh.error();
  auto copied = read_file(source, fresh->file.get());
  Status done = copied.ok() ? success() : Status(copied.error());
  // The source may have changed since the walk. If it had 100 bytes then and has 120 now, the
  // manifest's entry no longer fits, and the copy is dropped.
  if (done.ok() && (copied->size != file.size || copied->sha256 != file.sha256)) done = Error::os(ERROR_INVALID_DATA);
  if (done.ok() && !FlushFileBuffers(fresh->file.get())) done = Error::os(GetLastError());
  fresh->file.reset();
  if (done.ok() && !MoveFileExW(fresh->path.c_str(), blob.c_str(),
                                MOVEFILE_WRITE_THROUGH | (present ? MOVEFILE_REPLACE_EXISTING : 0))) {
    done = Error::os(GetLastError());
  }
  if (!done.ok()) {
    DeleteFileW(fresh->path.c_str());
    return done.error();
  }
  return true;
}

// Makes one level only: a missing parent is an error, while a folder left by an earlier release is
// fine.
Status make_directory(const Path& path) {
  if (CreateDirectoryW(path.c_str()) || GetLastError() == ERROR_ALREADY_EXISTS) return success();
  return Error::os(GetLastError());
}

Result<EcPrivateKey> read_key(const Path& key_file) {
  auto path = to_platform_path(key_file);
  if (!path.ok()) return path.error();
  auto text = read_small_file(*path, kMaxKeyFileBytes);
  if (!text.ok()) return text.error();
  auto key = read_private_key_pem(*text);
  // Runs whether or not the parsing succeeded, so the key's text is overwritten either way.
  std::fill(text->begin(), text->end(), '\0');
  return key;
}

}  // namespace

Result<Published> publish_release(const PublishRequest& request, std::string& failed_at) {
  failed_at = "the key file " + to_utf8_lossy(request.key_file);
  auto key = read_key(request.key_file);
  if (!key.ok()) return key.error();

  failed_at = "the build folder " + to_utf8_lossy(request.build_dir);
  auto build = to_platform_path(request.build_dir);
  if (!build.ok()) return build.error();
  auto feed = to_platform_path(request.feed_dir);
  if (!feed.ok()) return feed.error();
  // A feed inside the build folder would be published into itself.
  if (equal_ignoring_ascii_case(*feed, *build) ||
      (feed->size() > build->size() && (*feed)[build->size()] == u'\\' &&
       equal_ignoring_ascii_case(std::u16string_view(*feed).substr(0, build->size()), *build))) {
    // With the build in C:\out, a feed in C:\out\feed ends up here, but one in C:\output does not:
    // the unit after the common part is a p, not a backslash.
    failed_at = "the feed folder " + to_utf8_lossy(request.feed_dir) + " in the build folder";
    return Error::os(ERROR_INVALID_PARAMETER);
  }
  auto files = BuildWalk(*build, failed_at).files();
  if (!files.ok()) return files.error();
  Manifest manifest{request.version, std::move(*files)};
  // This one string is compared, signed and written, so the signature covers the very bytes in the
  // file.
  const std::string bytes = write_manifest(manifest);

  const Path manifest_path = join_path(*feed, request.channel + u".json");
  const Path signature_path = manifest_path + u".sig";
  Published published;
  published.files = manifest.files.size();

  // The channel's manifest now: this very one signed by this key is
  // published already; the same version with other files is refused.
  failed_at = "the manifest " + to_utf8_lossy(manifest_path);
  auto current = read_small_file(manifest_path, kMaxManifestBytes);
  // A missing manifest just means the channel's first release.
  if (!current.ok() && !is_missing(current.error())) return current.error();
  failed_at = "the signature " + to_utf8_lossy(signature_path);
  auto current_signature = read_small_file(signature_path, kMaxSignatureBytes);
  if (!current_signature.ok() && !is_missing(current_signature.error()) &&
      !current_signature.error().has_code(ERROR_INVALID_DATA)) {
    return current_signature.error();
  }
  // The current manifest's signature, kept after the new one's.
  std::string kept_signature;
  if (current.ok() && current_signature.ok()) {
    for (const std::string_view line : signature_lines(*current_signature)) {
      // Lines by other keys are not carried over, so the new signature file holds two lines at
      // most.
      if (verify_signature(*current, line, key->public_key).ok()) {
        kept_signature = line;
        break;
      }
    }
  }
  if (current.ok() && *current == bytes && !kept_signature.empty()) {
    published.unchanged = true;
  } else if (current.ok()) {
    auto old = read_manifest(*current);
    // Only an equal version is refused: with 1.2.0 published, 1.2.0 stops here and 1.1.0 goes on.
    // A current manifest that cannot be parsed is simply replaced. The requested version must be
    // one that parse_version accepts, as its value is taken untested.
    if (old.ok() &&
        compare_versions(parse_version(old->version).value(), parse_version(request.version).value()) == 0) {
      return Error::os(ERROR_ALREADY_EXISTS);
    }
  }

  failed_at = "the feed folder " + to_utf8_lossy(request.feed_dir);
  if (Status made = make_directory(*feed); !made.ok()) return made.error();
  const Path files_dir = join_path(*feed, kFilesFolder);
  if (Status made = make_directory(files_dir); !made.ok()) return made.error();
  std::map<Digest, bool> stored;
  for (const ManifestFile& f : manifest.files) {
    // Files with equal content share a blob: of three files with two alike, `files` counts 3 and
    // `copied` at most 2.
    if (stored.contains(f.sha256)) continue;
    const Path blob = join_path(files_dir, to_utf16(digest_hex(f.sha256)));
    failed_at = to_utf8_lossy(f.path) + " into " + to_utf8_lossy(blob);
    auto copied = store_content(join_path(*build, f.path), f, files_dir, blob);
    if (!copied.ok()) return copied.error();
    stored[f.sha256] = true;
    if (*copied) {
      ++published.copied;
      published.bytes_copied += f.size;
    }
  }
  // Placed after the loop, so that publishing an unchanged release again still restores missing or
  // damaged blobs.
  if (published.unchanged) return published;

  failed_at = "the key file " + to_utf8_lossy(request.key_file);
  auto signature = sign_manifest(bytes, *key);
  if (!signature.ok()) return signature.error();
  // A key file whose public key is another's signs what no one verifies.
  if (Status checked = verify_signature(bytes, *signature, key->public_key); !checked.ok()) {
    return Error::os(ERROR_INVALID_DATA);
  }
  failed_at = "the signature " + to_utf8_lossy(signature_path);
  // The signature goes out before the manifest. Between the two writes the old manifest is still
  // in place, and the kept second line still verifies it; the first line fits the new one as soon
  // as it arrives.
  const std::string signature_text = *signature + "\n" + (kept_signature.empty() ? "" : kept_signature + "\n");
  if (Status written = write_durably(signature_path, signature_path + Path(kTemporarySuffix), signature_text);
      !written.ok()) {
    return written.error();
  }
  failed_at = "the manifest " + to_utf8_lossy(manifest_path);
  if (Status written = write_durably(manifest_path, manifest_path + Path(kTemporarySuffix), bytes); !written.ok()) {
    return written.error();
  }
  failed_at.clear();
  return published;
}
