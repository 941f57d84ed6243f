// One GET over WinHTTP: a session with the system's proxy settings and the
// kit's timeouts, and a response read piece by piece.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "client/fetch/url.h"
#include "client/platform/winhttp.h"
#include "core/handles.h"
#include "core/vocabulary.h"

using UniqueInternet = ScopedHandle<HandleTraits<win::WinHttpCloseHandle, EmptyHandle::null>>;

// How long the parts of a request may take (client/base/periods.h).
struct HttpTimeouts {
  int connect_ms;
  int receive_ms;
};
HttpTimeouts default_timeouts();

// A WinHTTP session, shared by the downloads of one fetch (WinHTTP allows
// its use from several threads).
class HttpSession {
 public:
  // The system's proxy settings as Windows 8.1 and later resolve them
  // (automatic), else the registry's; the code of WinHttpOpen or of
  // WinHttpSetTimeouts.
  static Result<HttpSession> open(const HttpTimeouts& timeouts);
  win::HINTERNET get() const { return session_.get(); }

 private:
  UniqueInternet session_;
};

// The response to one GET, its body read from where the server starts it.
class HttpResponse {
 public:
  int status = 0;
  // The body's length as the server announced it (none: not announced).
  std::optional<std::uint64_t> length;
  // The offset in the file of the body's first byte: the start of a 206's
  // Content-Range, else 0.
  std::uint64_t start = 0;

  // The next bytes of the body into `buffer` (0 at its end), or the code of
  // WinHttpReadData (ERROR_WINHTTP_TIMEOUT for a server that stays silent,
  // ERROR_WINHTTP_CONNECTION_ERROR for a connection cut).
  Result<std::size_t> read(void* buffer, std::size_t size);

 private:
  friend Result<HttpResponse> http_get(const HttpSession&, const Url&, std::uint64_t);
  UniqueInternet connection_;
  UniqueInternet request_;
};

// Sends a GET of `url` and receives the response's headers; with `from`
// above 0, asks for the bytes from there on (Range: bytes=from-). The code
// of the call that failed (the server's name, the connection, TLS); a
// response is returned whatever its status, or ERROR_WINHTTP_INVALID_SERVER_RESPONSE
// for a Content-Range that cannot be read.
Result<HttpResponse> http_get(const HttpSession& session, const Url& url, std::uint64_t from);
