// The in-memory Windows' web server: what WinHTTP (client/platform/winhttp.h)
// reaches on the host, with the faults of a real network as data. The
// server answers GET by the exact URL ("http://host:port/path"); any other
// URL is a 404. fake::reset() gives a server with no files, no requests
// and every host reachable.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/platform.h"

namespace fake {

struct HttpFile {
  int status = 200;
  std::string body{};
  // A Range request is answered 206 with the rest (false: 200 with the
  // whole body, as a server that ignores ranges).
  bool ranges = true;
  // The Content-Length sent; none: none at all. Defaults to what is sent.
  std::optional<std::uint64_t> announced{};
  bool announce = true;
  // Bytes sent after the body (and counted in the Content-Length unless
  // `announced` says otherwise): a server that sends more than asked.
  std::string extra{};
  // The first `cuts` responses end after `cut_after` bytes of their body
  // with ERROR_WINHTTP_CONNECTION_ERROR (a connection cut part-way).
  unsigned cuts = 0;
  std::uint64_t cut_after = 0;
  // Every response goes silent after `stall_after` bytes of its body: the
  // read fails with ERROR_WINHTTP_TIMEOUT, as at the receive timeout.
  std::optional<std::uint64_t> stall_after{};
  // The first `failures` responses have status `failure_status` instead.
  unsigned failures = 0;
  int failure_status = 500;
};

// Serves `file` at `url` (replacing what was there).
void serve(std::u16string_view url, HttpFile file);

// A request the server was sent: its URL and the Range's first byte (0
// without one).
struct HttpRequest {
  std::u16string url;
  std::uint64_t from = 0;
  bool secure = false;
};
const std::vector<HttpRequest>& http_requests();
// How many requests asked for `url`.
std::size_t http_request_count(std::u16string_view url);

// Whether the automatic access type is refused (as before Windows 8.1).
void set_http_no_automatic_proxy(bool refused);
// The session's timeouts as last set: connect (the resolve's, connect's
// and send's, which the kit sets alike) and receive.
std::pair<int, int> http_timeouts();

}  // namespace fake
