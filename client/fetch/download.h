// Downloads: a small file into memory with a size limit, a file of known
// size and SHA-256 straight into a stage, and several of those at once.
// A broken connection or a silent server is tried again from the byte where
// it stopped (an HTTP range request), a few times with a growing pause.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "client/base/callback.h"
#include "client/fetch/http.h"
#include "client/fetch/url.h"
#include "client/platform/sha256.h"
#include "core/vocabulary.h"

struct update_stage;

// How many times one download is tried in a row without a byte coming in
// (the first try included).
inline constexpr int kDownloadTries = 4;

// What a download is told and tells while it runs; shared by the downloads
// of one fetch, on several threads.
struct DownloadControl {
  // True once the download should stop (ERROR_CANCELLED); looked at before
  // each request and between pieces. None: never.
  Callback<bool()> cancelled;
  // The bytes that came in since the last call (a retry's bytes again
  // after a server that ignored the range are not counted twice); called
  // under the fetch's lock, one call at a time. None: none.
  Callback<void(std::uint64_t)> received;
  int tries = kDownloadTries;
  win::DWORD retry_pause_ms;  // before the first retry; doubled at each one after
};
DownloadControl default_control();

// The codes a download gives beyond those of WinHTTP:
//   ERROR_FILE_NOT_FOUND   the server answered 404 or 410
//   ERROR_BAD_NET_RESP     it answered another status that is not 200 or
//                          206 (a 5xx after the tries)
//   ERROR_FILE_TOO_LARGE   it sent (or announced) more than the limit, or
//                          than the file's size
//   ERROR_CANCELLED        `cancelled` said so
// and the last try's code (ERROR_WINHTTP_TIMEOUT,
// ERROR_WINHTTP_CONNECTION_ERROR, ERROR_WINHTTP_CANNOT_CONNECT ...) when
// every try failed.
inline constexpr win::DWORD kErrorBadNetResp = 58;
inline constexpr win::DWORD kErrorFileTooLarge = 223;

// The whole body of `url`, at most `limit` bytes.
Result<std::string> download_to_memory(const HttpSession& session, const Url& url, std::size_t limit,
                                       const DownloadControl& control);

// Writes the body of `url`, exactly `size` bytes, into `stage` (begun by the
// caller, hashed) and commits it with `sha256`: ERROR_INVALID_DATA when the
// bytes differ. Ends the stage whatever it returns: a failed download leaves
// no file behind.
win::DWORD download_to_stage(const HttpSession& session, const Url& url, std::uint64_t size, const Digest& sha256,
                             update_stage* stage, const DownloadControl& control);

// One file of several downloaded at once: where it comes from and what it
// must be.
struct DownloadJob {
  Url url;
  std::uint64_t size = 0;
  Digest sha256{};
};

// Begins the stage of the job of that index: a code, or 0 and the stage set.
using BeginStage = Callback<win::DWORD(std::size_t, update_stage**)>;

// Runs the jobs on up to `parallelism` threads (1: on the calling thread
// alone; fewer when no more can be made). After the first failure no job starts and those running stop;
// that first code is returned (0 when all are staged). `done` (may be null)
// receives each job's code, 0 for those staged.
win::DWORD download_all(const HttpSession& session, const std::vector<DownloadJob>& jobs, unsigned parallelism,
                        const DownloadControl& control, BeginStage begin, std::vector<win::DWORD>* done);
