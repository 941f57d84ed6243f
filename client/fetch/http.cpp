// One GET over WinHTTP.
#include "client/fetch/http.h"

#include <string>

#include "client/base/periods.h"

using namespace win;

namespace {

constexpr char16_t kAgent[] = u"update-client";

// Wine's WinHTTP gives a socket's own code where Windows gives WinHTTP's:
// the same failure under the name the kit's callers are told.
DWORD winhttp_code(DWORD code) {
  constexpr DWORD kWsaConnectionReset = 10054;
  constexpr DWORD kWsaTimedOut = 10060;
  constexpr DWORD kWsaConnectionRefused = 10061;
  switch (code) {
    case kWsaConnectionReset:
      return ERROR_WINHTTP_CONNECTION_ERROR;
    case kWsaTimedOut:
      return ERROR_WINHTTP_TIMEOUT;
    case kWsaConnectionRefused:
      return ERROR_WINHTTP_CANNOT_CONNECT;
    default:
      return code;
  }
}

// Must come straight after the failed call, since later system calls may replace the thread's
// error code. In a return statement it runs before the local handles are closed.
Error last_error() { return Error::os(winhttp_code(GetLastError())); }

// "bytes 100-199/200" → 100; none for anything else.
std::optional<std::uint64_t> range_start(std::u16string_view text) {
  constexpr std::u16string_view prefix = u"bytes ";
  if (text.substr(0, prefix.size()) != prefix) return std::nullopt;
  text.remove_prefix(prefix.size());
  std::uint64_t value = 0;
  std::size_t digits = 0;
  for (; digits < text.size() && text[digits] >= u'0' && text[digits] <= u'9'; ++digits) {
    // Nineteen digits stay below 2^64 (about 1.8e19); a twentieth could overflow.
    if (digits == 19) return std::nullopt;
    value = value * 10 + (text[digits] - u'0');
  }
  if (digits == 0 || digits == text.size() || text[digits] != u'-') return std::nullopt;
  return value;
}

// A header as text, none when the response lacks it.
Result<std::optional<std::u16string>> header_text(HINTERNET request, DWORD level) {
  char16_t buffer[128] = {};
  // Counted in bytes: 254 of the 256, so the last unit stays zero. On success the size leaves out
  // the terminator, and halving it gives the length. A value that does not fit comes back as an
  // error, not as an absent header.
  DWORD size = sizeof buffer - sizeof(char16_t);
  if (!WinHttpQueryHeaders(request, level, buffer, &size)) {
    const DWORD code = GetLastError();
    if (code == ERROR_WINHTTP_HEADER_NOT_FOUND) return std::optional<std::u16string>();
    return Error::os(code);
  }
  return std::optional<std::u16string>(std::u16string(buffer, size / sizeof(char16_t)));
}

}  // namespace

HttpTimeouts default_timeouts() {
  return {static_cast<int>(periods::kFetchConnectMs), static_cast<int>(periods::kFetchReceiveMs)};
}

Result<HttpSession> HttpSession::open(const HttpTimeouts& timeouts) {
  HttpSession s;
  s.session_ = UniqueInternet(WinHttpOpen(kAgent, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY));
  if (!s.session_.valid()) {
    // Before Windows 8.1 there is no automatic access type.
    s.session_ = UniqueInternet(WinHttpOpen(kAgent, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY));
    if (!s.session_.valid()) return Error::os(GetLastError());
  }
  // Name lookup, connecting and sending each get the connect limit; receiving has its own.
  if (!WinHttpSetTimeouts(s.session_.get(), timeouts.connect_ms, timeouts.connect_ms, timeouts.connect_ms,
                          timeouts.receive_ms)) {
    return Error::os(GetLastError());
  }
  return s;
}

Result<std::size_t> HttpResponse::read(void* buffer, std::size_t size) {
  DWORD got = 0;
  // At most 1 MiB is asked for at once, so the cast to DWORD cannot cut a large size. Fewer bytes
  // than asked are normal; 0 is the end of the body, where try_once leaves its loop.
  const DWORD piece = size > 0x100000 ? 0x100000 : static_cast<DWORD>(size);
  if (!WinHttpReadData(request_.get(), buffer, piece, &got)) return last_error();
  return static_cast<std::size_t>(got);
}

// Returns once the headers are in. The body is left for read, so the response keeps the connection
// and request handles. Any status counts as success here; try_once judges it.
Result<HttpResponse> http_get(const HttpSession& session, const Url& url, std::uint64_t from) {
  HttpResponse r;
  r.connection_ = UniqueInternet(WinHttpConnect(session.get(), url.host.c_str(), url.port));
  if (!r.connection_.valid()) return last_error();
  r.request_ = UniqueInternet(
      WinHttpOpenRequest(r.connection_.get(), u"GET", url.object.c_str(), url.secure ? WINHTTP_FLAG_SECURE : 0));
  if (!r.request_.valid()) return last_error();
  std::u16string headers;
  // With 65536 the header is "Range: bytes=65536-", open to the file's end. At 0 the whole file is
  // asked for, without a range.
  if (from > 0) {
    const std::string digits = std::to_string(from);
    headers = u"Range: bytes=" + std::u16string(digits.begin(), digits.end()) + u"-\r\n";
  }
  if (!WinHttpSendRequest(r.request_.get(), headers.empty() ? nullptr : headers.c_str(),
                          static_cast<DWORD>(headers.size())) ||
      !WinHttpReceiveResponse(r.request_.get())) {
    return last_error();
  }
  DWORD status = 0;
  DWORD size = sizeof status;
  if (!WinHttpQueryHeaders(r.request_.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, &status, &size)) {
    return last_error();
  }
  r.status = static_cast<int>(status);
  // The length as text: a number header is a DWORD, too small for a large file.
  auto length = header_text(r.request_.get(), WINHTTP_QUERY_CONTENT_LENGTH);
  if (!length.ok()) return length.error();
  // Without this header the length stays unset, and try_once can hold the limit only as the bytes
  // arrive.
  if (*length) {
    std::uint64_t value = 0;
    if ((**length).empty() || (**length).size() > 19) return Error::os(ERROR_WINHTTP_INVALID_SERVER_RESPONSE);
    for (const char16_t c : **length) {
      if (c < u'0' || c > u'9') return Error::os(ERROR_WINHTTP_INVALID_SERVER_RESPONSE);
      value = value * 10 + (c - u'0');
    }
    r.length = value;
  }
  // A partial answer must say where it starts: try_once compares that with the bytes it has and
  // adds it to the length, so start 100 and length 100 make a file of 200.
  if (r.status == 206) {
    auto range = header_text(r.request_.get(), WINHTTP_QUERY_CONTENT_RANGE);
    if (!range.ok()) return range.error();
    const auto start = *range ? range_start(**range) : std::nullopt;
    if (!start) return Error::os(ERROR_WINHTTP_INVALID_SERVER_RESPONSE);
    r.start = *start;
  }
  return r;
}
