// Downloads into memory and into stages, tried again where they broke.
#include "client/fetch/download.h"

#include <algorithm>

#include "client/base/boundary.h"
#include "client/base/periods.h"
#include "client/stage/stage.h"
#include "core/handles.h"

using namespace win;

namespace {

// Where the bytes of a download go: a code of its own stops the download.
using Sink = Callback<DWORD(const char*, std::size_t)>;

constexpr std::size_t kPiece = 64 * 1024;

// The failures that another try may mend: the network, a silent or
// unreadable server, and a server's own error (5xx).
bool transient(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT:
    case ERROR_WINHTTP_CANNOT_CONNECT:
    case ERROR_WINHTTP_CONNECTION_ERROR:
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return true;
    default:
      return false;
  }
}

struct Try {
  DWORD code = 0;
  bool again = false;  // another try may mend it
};

bool is_cancelled(const DownloadControl& control) { return control.cancelled && control.cancelled(); }

// One request, from byte `received` on; `received` grows by what came in.
Try try_once(const HttpSession& session, const Url& url, std::uint64_t limit, bool exact, std::uint64_t& received,
             const Sink& sink, const DownloadControl& control) {
  auto response = http_get(session, url, received);
  if (!response.ok()) {
    const auto code = static_cast<DWORD>(response.error().code);
    return {code, transient(code)};
  }
  HttpResponse& r = *response;
  if (r.status == 404 || r.status == 410) return {ERROR_FILE_NOT_FOUND, false};
  if (r.status >= 500 && r.status <= 599) return {kErrorBadNetResp, true};
  if (r.status != 200 && r.status != 206) return {kErrorBadNetResp, false};
  // A server that ignores the range sends the whole file again: the bytes
  // already written are read past.
  std::uint64_t skip = r.status == 200 ? received : 0;
  if (r.status == 206 && r.start != received) return {ERROR_WINHTTP_INVALID_SERVER_RESPONSE, false};
  if (r.length) {
    const std::uint64_t total = (r.status == 206 ? r.start : 0) + *r.length;
    if (total > limit) return {kErrorFileTooLarge, false};
    // Less than the file's size: it is not the file the manifest named.
    if (exact && total < limit) return {ERROR_INVALID_DATA, false};
  }
  std::string buffer(kPiece, '\0');
  for (;;) {
    if (is_cancelled(control)) return {ERROR_CANCELLED, false};
    auto got = r.read(buffer.data(), buffer.size());
    if (!got.ok()) {
      const auto code = static_cast<DWORD>(got.error().code);
      return {code, transient(code)};
    }
    if (*got == 0) break;
    const char* data = buffer.data();
    std::size_t n = *got;
    const std::size_t passed = static_cast<std::size_t>(std::min<std::uint64_t>(skip, n));
    skip -= passed;
    data += passed;
    n -= passed;
    if (n == 0) continue;
    if (n > limit - received) return {kErrorFileTooLarge, false};
    if (const DWORD code = sink(data, n); code != 0) return {code, false};
    received += n;
    if (control.received) control.received(n);
  }
  // The connection ended before the file did.
  if (skip > 0 || (exact && received < limit)) return {ERROR_WINHTTP_CONNECTION_ERROR, true};
  return {};
}

// The tries of one download: tried again after a failure that another try
// may mend, from where it stopped, while the tries in a row without a byte
// coming in are fewer than `control.tries`.
DWORD transfer(const HttpSession& session, const Url& url, std::uint64_t limit, bool exact, const Sink& sink,
               const DownloadControl& control) {
  std::uint64_t received = 0;
  int failures = 0;
  DWORD pause = control.retry_pause_ms;
  DWORD last = 0;
  for (;;) {
    if (failures > 0) {
      if (failures >= control.tries) return last;
      Sleep(pause);
      pause = pause > 0x40000000 ? pause : pause * 2;
    }
    if (is_cancelled(control)) return ERROR_CANCELLED;
    const std::uint64_t before = received;
    const Try t = try_once(session, url, limit, exact, received, sink, control);
    if (t.code == 0) return 0;
    if (!t.again) return t.code;
    // Cut after its last byte: the whole file is there (its hash decides).
    if (exact && received == limit) return 0;
    last = t.code;
    if (received > before) {
      failures = 1;
      pause = control.retry_pause_ms;
    } else {
      ++failures;
    }
  }
}

}  // namespace

DownloadControl default_control() {
  DownloadControl c;
  c.retry_pause_ms = periods::kFetchRetryPauseMs;
  return c;
}

Result<std::string> download_to_memory(const HttpSession& session, const Url& url, std::size_t limit,
                                       const DownloadControl& control) {
  std::string body;
  auto append = [&](const char* data, std::size_t n) {
    body.append(data, n);
    return DWORD{0};
  };
  const DWORD code = transfer(session, url, limit, false, append, control);
  if (code != 0) return Error::os(code);
  return body;
}

DWORD download_to_stage(const HttpSession& session, const Url& url, std::uint64_t size, const Digest& sha256,
                        update_stage* stage, const DownloadControl& control) {
  // Whatever way the download ends (an exception included), the stage ends.
  struct Ending {
    update_stage* stage;
    ~Ending() {
      if (stage != nullptr) kit::stage_abort(stage);
    }
  } ending{stage};
  auto write = [&](const char* data, std::size_t n) { return kit::stage_write(stage, data, n); };
  const DWORD code = transfer(session, url, size, true, write, control);
  if (code != 0) return code;
  ending.stage = nullptr;
  return kit::stage_commit(stage, sha256.data());
}

namespace {

// What the threads of download_all share.
struct Pool {
  const HttpSession& session;
  const std::vector<DownloadJob>& jobs;
  const DownloadControl& control;  // the caller's
  BeginStage begin;
  std::vector<DWORD>* done;
  DownloadControl shared;  // the caller's, stopped by a failure, counted under the lock
  std::atomic<std::size_t> next{0};
  std::atomic<DWORD> first{0};
  SRWLOCK lock{};

  void note(std::size_t i, DWORD code) {
    if (done != nullptr) (*done)[i] = code;
    DWORD none = 0;
    if (code != 0) first.compare_exchange_strong(none, code);
  }

  void work() {
    for (std::size_t i = next++; i < jobs.size() && first.load() == 0; i = next++) {
      if (is_cancelled(control)) {
        note(i, ERROR_CANCELLED);
        break;
      }
      note(i, guarded([&] {
             update_stage* stage = nullptr;
             const DWORD begun = begin(i, &stage);
             if (begun != 0) return begun;
             return download_to_stage(session, jobs[i].url, jobs[i].size, jobs[i].sha256, stage, shared);
           }));
    }
  }

  static DWORD thread(void* pool) {
    static_cast<Pool*>(pool)->work();
    return 0;
  }
};

}  // namespace

DWORD download_all(const HttpSession& session, const std::vector<DownloadJob>& jobs, unsigned parallelism,
                   const DownloadControl& control, BeginStage begin, std::vector<DWORD>* done) {
  if (done != nullptr) done->assign(jobs.size(), ERROR_CANCELLED);
  Pool pool{session, jobs, control, begin, done, control};
  auto stopped = [&] { return pool.first.load() != 0 || is_cancelled(control); };
  auto received = [&](std::uint64_t n) {
    if (!control.received) return;
    AcquireSRWLockExclusive(&pool.lock);
    control.received(n);
    ReleaseSRWLockExclusive(&pool.lock);
  };
  pool.shared.cancelled = stopped;
  pool.shared.received = received;
  const std::size_t wanted = std::min<std::size_t>(std::max(parallelism, 1u), jobs.size());
  std::vector<UniqueHandle> threads;
  threads.reserve(wanted);  // no allocation once a thread runs
  for (std::size_t t = 1; t < wanted; ++t) {
    UniqueHandle thread(CreateThread(&Pool::thread, &pool));
    if (!thread.valid()) break;  // fewer threads: those there do the work
    threads.push_back(std::move(thread));
  }
  pool.work();
  for (const UniqueHandle& thread : threads) WaitForSingleObject(thread.get(), INFINITE);
  return pool.first.load();
}
