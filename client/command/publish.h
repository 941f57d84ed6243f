// update-stage.exe publish: a release's build folder into a feed folder,
// the files first and the manifest last (the feed's format is in the
// guide's "The feed").
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/vocabulary.h"

struct PublishRequest {
  Path build_dir;
  Path feed_dir;
  Path key_file;
  std::string version;     // dotted numbers, checked by the caller
  std::u16string channel;  // a channel's name, checked by the caller
};

struct Published {
  std::size_t files = 0;   // in the manifest
  std::size_t copied = 0;  // contents added to files/ (or put right there)
  std::uint64_t bytes_copied = 0;
  bool unchanged = false;  // the channel held this very manifest, signed by this key
};

// Publishes the build folder: every file below it (links and junctions
// refused: ERROR_REPARSE_POINT_ENCOUNTERED; a name the target rules refuse:
// their code; a name that is no Unicode: ERROR_NO_UNICODE_TRANSLATION) is
// hashed; each content that FEED/files/{sha256} lacks (or holds other
// bytes under) is copied there by a temporary file, flushed and renamed
// with write-through; then FEED/{channel}.json.sig and, last, by one
// rename, FEED/{channel}.json. Nothing is deleted. Refused as well: a key
// file that holds no unencrypted P-256 private key in PEM, or whose public
// key is not its private key's (ERROR_INVALID_DATA); a channel that already
// holds the same version with other files (ERROR_ALREADY_EXISTS); a file
// that changes while it is published (ERROR_INVALID_DATA); a feed folder
// that is the build folder or lies in it (ERROR_INVALID_PARAMETER). `failed_at`
// names the file or folder a failure concerns.
Result<Published> publish_release(const PublishRequest& request, std::string& failed_at);
