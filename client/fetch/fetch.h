// A release fetched from a signed feed into a staged update: the manifest
// and its signature downloaded and verified before any field is read, the
// version compared with the installed one, and only the files that differ
// downloaded straight into their stages. update_fetch (api/update_client.h)
// says every code.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "client/base/callback.h"
#include "client/fetch/http.h"
#include "core/platform.h"
#include "core/vocabulary.h"

struct FetchRequest {
  std::u16string feed_url;                       // the folder that holds {channel}.json
  std::string public_key;                        // the key's line (base64 of its SubjectPublicKeyInfo)
  std::u16string channel;                        // empty: stable
  std::optional<std::string> installed_version;  // none: the kit's record
  bool allow_downgrade = false;
  // Bytes done of all to download, called on the fetch's threads one at a
  // time. None: none. The caller keeps both functions alive.
  Callback<void(std::uint64_t done, std::uint64_t total)> progress;
  Callback<bool()> cancelled;  // none: never
  unsigned parallelism = 4;
  HttpTimeouts timeouts = default_timeouts();
  win::DWORD retry_pause_ms;  // default_fetch_request() sets the kit's
};
FetchRequest default_fetch_request();

struct FetchOutcome {
  bool up_to_date = false;
  std::string version;
  std::uint64_t files_fetched = 0;  // downloaded
  std::uint64_t bytes_fetched = 0;
  std::uint64_t files_kept = 0;     // installed as the manifest says: not touched
  std::uint64_t files_reused = 0;   // staged whole by an earlier fetch
  std::uint64_t files_dropped = 0;  // of the installed release, not of this one
};

namespace kit {

win::DWORD fetch_update(const char16_t* install_dir, const FetchRequest& request, FetchOutcome* outcome);

}  // namespace kit
