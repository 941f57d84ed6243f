// The in-memory Windows' WinHTTP and the web server behind it
// (tests/host/fake_http.h): sessions, connections and requests as handles,
// each response made when it is received, its faults as the file's data.
#include "tests/host/fake_http.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "client/platform/winhttp.h"
#include "tests/host/fake_state.h"

namespace {

using namespace fake::detail;
using namespace win;

template <class T>
T failed(DWORD code, T value) {
  set_last_error(code);
  return value;
}

// Gives the handle's data only if it is of the level the call needs. A session passed where a
// request belongs is thus refused just like a handle that is not open.
HttpHandle* http_of(HINTERNET h, HttpHandle::Level level) {
  HandleEntry* e = find_handle(h);
  if (e == nullptr || !e->http || e->http->level != level) return nullptr;
  return e->http.get();
}

HINTERNET add_http(HttpHandle handle) {
  HandleEntry e;
  e.kind = e.original = HandleKind::Internet;
  e.http = std::make_shared<HttpHandle>(std::move(handle));
  return add_handle(std::move(e));
}

std::u16string url_of(const HttpHandle& r) {
  const std::string port = std::to_string(r.port);
  return (r.secure ? u"https://" : u"http://") + r.host + u":" + fake::utf16(port) + r.object;
}

std::u16string text(std::uint64_t v) { return fake::utf16(std::to_string(v)); }

// The response to a request, as the server makes it.
void respond(HttpHandle& r) {
  World& w = world();
  const std::u16string url = url_of(r);
  // The request is recorded before the file is looked up, so requests that end in 404 or in a
  // planned failure count as well.
  w.http_requests.push_back({url, r.from, r.secure});
  auto it = w.http_files.find(url);
  if (it == w.http_files.end()) {
    r.status = 404;
    r.body = "not found";
    r.length = r.body.size();
    return;
  }
  fake::HttpFile& f = it->second;
  // Each failing response uses up one failure: with 2 set, two requests fail and the third is
  // answered normally. The early return leaves the planned cuts for the responses that follow.
  if (f.failures > 0) {
    --f.failures;
    r.status = f.failure_status;
    r.body = "failed";
    r.length = r.body.size();
    return;
  }
  r.status = f.status;
  const std::string full = f.body + f.extra;
  r.body = full;
  // A range is honoured only for a plain 200 file that allows ranges; otherwise the body is sent
  // from its first byte and range_start stays unset. Of 10 bytes, a request from 4 gets status 206
  // with 6 bytes, and one from 10 gets 416 with none.
  if (f.status == 200 && r.from > 0 && f.ranges) {
    if (r.from >= full.size()) {
      r.status = 416;
      r.body.clear();
    } else {
      r.status = 206;
      r.range_start = r.from;
      r.body = full.substr(static_cast<std::size_t>(r.from));
    }
  }
  // Without announce the length stays unset and the Content-Length query finds no header. An
  // announced size is that of the whole file, so 12 announced with a range from 4 gives 8,
  // whatever the body really holds.
  if (f.announce) {
    r.length = r.body.size();
    if (f.announced) r.length = *f.announced - (r.range_start ? *r.range_start : 0);
  }
  // A cut is spent per response, so a retry can get through once they run out. The offset counts
  // from the start of this response's body, not of the file. The stall below has no such counter
  // and applies to each response served normally.
  if (f.cuts > 0) {
    --f.cuts;
    r.cut_at = static_cast<std::size_t>(f.cut_after);
  }
  if (f.stall_after) r.stall_at = static_cast<std::size_t>(*f.stall_after);
}

// Sizes are in bytes, and only the failure counts the terminator. For "1234" a buffer under 10
// bytes fails and *size becomes 10; with room enough the text is copied with its terminator and
// *size becomes 8.
BOOL give_text(const std::u16string& value, void* buffer, DWORD* size) {
  const DWORD bytes = static_cast<DWORD>(value.size() * sizeof(char16_t));
  if (*size < bytes + sizeof(char16_t)) {
    *size = bytes + sizeof(char16_t);
    return failed(ERROR_INSUFFICIENT_BUFFER, FALSE);
  }
  std::memcpy(buffer, value.c_str(), bytes + sizeof(char16_t));
  *size = bytes;
  return TRUE;
}

}  // namespace

namespace win {

HINTERNET WinHttpOpen(const char16_t* agent, DWORD access_type) {
  if (enter("WinHttpOpen", agent, "access=" + std::to_string(access_type))) return nullptr;
  // Refusing the automatic proxy lets a test drive a caller's fallback: a second call with the
  // default proxy still succeeds.
  if (access_type == WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY && world().http_no_automatic_proxy) {
    return failed<HINTERNET>(ERROR_INVALID_PARAMETER, nullptr);
  }
  if (access_type != WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY && access_type != WINHTTP_ACCESS_TYPE_DEFAULT_PROXY) {
    return failed<HINTERNET>(ERROR_INVALID_PARAMETER, nullptr);
  }
  return add_http({});
}

BOOL WinHttpSetTimeouts(HINTERNET handle, int resolve_ms, int connect_ms, int send_ms, int receive_ms) {
  if (enter("WinHttpSetTimeouts", {}, "")) return FALSE;
  if (http_of(handle, HttpHandle::Level::Session) == nullptr) return failed(ERROR_INVALID_HANDLE, FALSE);
  // Only the connect and receive values are recorded, so the other two must equal the connect
  // value; otherwise a difference would go unseen by the test.
  if (resolve_ms != connect_ms || send_ms != connect_ms) return failed(ERROR_INVALID_PARAMETER, FALSE);
  world().http_timeouts = {connect_ms, receive_ms};
  return TRUE;
}

HINTERNET WinHttpConnect(HINTERNET session, const char16_t* server, INTERNET_PORT port) {
  if (enter("WinHttpConnect", server, "port=" + std::to_string(port))) return nullptr;
  if (http_of(session, HttpHandle::Level::Session) == nullptr) return failed<HINTERNET>(ERROR_INVALID_HANDLE, nullptr);
  HttpHandle c;
  c.level = HttpHandle::Level::Connection;
  c.host = server;
  c.port = port;
  return add_http(std::move(c));
}

HINTERNET WinHttpOpenRequest(HINTERNET connection, const char16_t* verb, const char16_t* object, DWORD flags) {
  const HttpHandle* c = http_of(connection, HttpHandle::Level::Connection);
  if (enter("WinHttpOpenRequest", object, "")) return nullptr;
  if (c == nullptr) return failed<HINTERNET>(ERROR_INVALID_HANDLE, nullptr);
  if (std::u16string_view(verb) != u"GET") return failed<HINTERNET>(ERROR_INVALID_PARAMETER, nullptr);
  // The request is a copy of the connection with its own host and port, so it goes on working
  // after the connection's handle is closed.
  HttpHandle r = *c;
  r.level = HttpHandle::Level::Request;
  r.object = object;
  r.secure = (flags & WINHTTP_FLAG_SECURE) != 0;
  return add_http(std::move(r));
}

BOOL WinHttpSendRequest(HINTERNET request, const char16_t* headers, DWORD headers_length) {
  HttpHandle* r = http_of(request, HttpHandle::Level::Request);
  // The handle is checked before enter because the logged URL is read from the request. A call on
  // a bad handle therefore does not reach enter.
  if (r == nullptr) return failed(ERROR_INVALID_HANDLE, FALSE);
  const std::u16string lines = headers == nullptr ? std::u16string() : std::u16string(headers, headers_length);
  if (enter("WinHttpSendRequest", url_of(*r), fake::utf8(lines))) return FALSE;
  // A request is sent once. An injected fault returns before this point and leaves sent unset, so
  // the same request may be sent again.
  if (r->sent) return failed(ERROR_INVALID_PARAMETER, FALSE);
  r->sent = true;
  constexpr std::u16string_view range = u"Range: bytes=";
  // The prefix test comes first and guarantees at least 13 characters, so taking the last three
  // cannot run below zero. From "Range: bytes=500-\r\n" the prefix and those three are dropped and
  // 500 is left.
  if (!lines.empty()) {
    // The kit sends one header at most: the range from a byte on.
    if (lines.substr(0, range.size()) != range || lines.substr(lines.size() - 3) != u"-\r\n") {
      return failed(ERROR_INVALID_PARAMETER, FALSE);
    }
    r->from = std::stoull(fake::utf8(lines.substr(range.size(), lines.size() - range.size() - 3)));
  }
  return TRUE;
}

BOOL WinHttpReceiveResponse(HINTERNET request) {
  HttpHandle* r = http_of(request, HttpHandle::Level::Request);
  if (r == nullptr) return failed(ERROR_INVALID_HANDLE, FALSE);
  if (enter("WinHttpReceiveResponse", url_of(*r), "")) return FALSE;
  // The response is made at most once and only after sending. A fault above returns before
  // respond, so it neither records a request nor uses up a planned failure or cut.
  if (!r->sent || r->received) return failed(ERROR_INVALID_PARAMETER, FALSE);
  r->received = true;
  respond(*r);
  return TRUE;
}

BOOL WinHttpQueryHeaders(HINTERNET request, DWORD info_level, void* buffer, DWORD* size) {
  HttpHandle* r = http_of(request, HttpHandle::Level::Request);
  if (r == nullptr) return failed(ERROR_INVALID_HANDLE, FALSE);
  if (enter("WinHttpQueryHeaders", url_of(*r), "level=" + std::to_string(info_level))) return FALSE;
  if (!r->received) return failed(ERROR_INVALID_PARAMETER, FALSE);
  if (info_level == (WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER)) {
    if (*size < sizeof(DWORD)) return failed(ERROR_INSUFFICIENT_BUFFER, FALSE);
    const DWORD status = static_cast<DWORD>(r->status);
    std::memcpy(buffer, &status, sizeof status);
    *size = sizeof status;
    return TRUE;
  }
  if (info_level == WINHTTP_QUERY_CONTENT_LENGTH) {
    if (!r->length) return failed(ERROR_WINHTTP_HEADER_NOT_FOUND, FALSE);
    return give_text(text(*r->length), buffer, size);
  }
  if (info_level == WINHTTP_QUERY_CONTENT_RANGE) {
    if (!r->range_start) return failed(ERROR_WINHTTP_HEADER_NOT_FOUND, FALSE);
    // The total is worked out from the part sent, which runs to the end of the file: a start of 4
    // with 6 bytes gives "bytes 4-9/10". The last position is inclusive, hence end - 1.
    const std::uint64_t end = *r->range_start + r->body.size();
    return give_text(u"bytes " + text(*r->range_start) + u"-" + text(end - 1) + u"/" + text(end), buffer, size);
  }
  return failed(ERROR_WINHTTP_HEADER_NOT_FOUND, FALSE);
}

BOOL WinHttpReadData(HINTERNET request, void* buffer, DWORD size, DWORD* read) {
  HttpHandle* r = http_of(request, HttpHandle::Level::Request);
  if (r == nullptr) return failed(ERROR_INVALID_HANDLE, FALSE);
  if (enter("WinHttpReadData", url_of(*r), "size=" + std::to_string(size))) return FALSE;
  if (!r->received) return failed(ERROR_INVALID_PARAMETER, FALSE);
  // Reads stop short at a cut or stall, and the error comes with the next call, so the bytes
  // before it do arrive. With 10 bytes, a cut at 6 and reads of 4, the caller gets 4, then 2, then
  // the connection error. A cut beyond the body has no effect.
  std::size_t end = r->body.size();
  if (r->cut_at) {
    if (r->position >= *r->cut_at) return failed(ERROR_WINHTTP_CONNECTION_ERROR, FALSE);
    end = std::min(end, *r->cut_at);
  }
  if (r->stall_at) {
    if (r->position >= *r->stall_at) return failed(ERROR_WINHTTP_TIMEOUT, FALSE);
    end = std::min(end, *r->stall_at);
  }
  // Once the body is used up n is 0, and the call succeeds with *read at 0, which is how the
  // caller learns that the data has ended.
  const std::size_t n = std::min<std::size_t>(size, end - r->position);
  std::memcpy(buffer, r->body.data() + r->position, n);
  r->position += n;
  *read = static_cast<DWORD>(n);
  return TRUE;
}

BOOL WinHttpCloseHandle(HINTERNET handle) {
  // The result is ignored, so an injected fault code does not keep the handle open.
  enter("WinHttpCloseHandle", {}, "");
  const HandleEntry* e = find_handle(handle);
  if (e == nullptr || !e->http) {
    problem("WinHttpCloseHandle on " + fake::describe_handle(handle));
    return failed(ERROR_INVALID_HANDLE, FALSE);
  }
  world().handles.erase(handle_value(handle));
  return TRUE;
}

}  // namespace win

namespace fake {

// Serving a URL again replaces its whole entry, including the failures and cuts that were left.
void serve(std::u16string_view url, HttpFile file) { world().http_files[std::u16string(url)] = std::move(file); }

// This is the live list, not a copy: it grows with later responses, so a test that wants to
// compare before and after must copy it.
const std::vector<HttpRequest>& http_requests() { return world().http_requests; }

std::size_t http_request_count(std::u16string_view url) {
  const auto& all = world().http_requests;
  return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](const auto& r) { return r.url == url; }));
}

void set_http_no_automatic_proxy(bool refused) { world().http_no_automatic_proxy = refused; }

// The connect timeout comes first, then the receive timeout, as last set by WinHttpSetTimeouts.
std::pair<int, int> http_timeouts() { return world().http_timeouts; }

}  // namespace fake
