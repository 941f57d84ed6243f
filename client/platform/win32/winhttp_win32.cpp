// The kit's WinHTTP calls on real Windows: each is the call of the same name
// with the arguments the kit never varies filled in, through winhttp.dll
// loaded from the system directory only (as bcrypt.dll is): never from the
// program's directory, the current directory or the PATH.
//
// client/platform/winhttp.h comes first so that <winhttp.h>'s macros of the
// same names take over from here on (as in platform_win32.cpp).
#include "client/platform/winhttp.h"

#include "core/platform_checks_win32.h"

#define UPDATE_WINHTTP_CONSTANTS(X)        \
  X(WINHTTP_ACCESS_TYPE_DEFAULT_PROXY)     \
  X(WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY)   \
  X(WINHTTP_FLAG_SECURE)                   \
  X(WINHTTP_QUERY_CONTENT_LENGTH)          \
  X(WINHTTP_QUERY_STATUS_CODE)             \
  X(WINHTTP_QUERY_CONTENT_RANGE)           \
  X(WINHTTP_QUERY_FLAG_NUMBER)             \
  X(INTERNET_DEFAULT_HTTP_PORT)            \
  X(INTERNET_DEFAULT_HTTPS_PORT)           \
  X(ERROR_WINHTTP_TIMEOUT)                 \
  X(ERROR_WINHTTP_INVALID_URL)             \
  X(ERROR_WINHTTP_UNRECOGNIZED_SCHEME)     \
  X(ERROR_WINHTTP_NAME_NOT_RESOLVED)       \
  X(ERROR_WINHTTP_OPERATION_CANCELLED)     \
  X(ERROR_WINHTTP_CANNOT_CONNECT)          \
  X(ERROR_WINHTTP_CONNECTION_ERROR)        \
  X(ERROR_WINHTTP_HEADER_NOT_FOUND)        \
  X(ERROR_WINHTTP_INVALID_SERVER_RESPONSE) \
  X(ERROR_WINHTTP_SECURE_FAILURE)
UPDATE_WINHTTP_CONSTANTS(UPDATE_KEEP)

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <winhttp.h>

UPDATE_WINHTTP_CONSTANTS(UPDATE_SAME_VALUE)
UPDATE_SAME_TYPE(INTERNET_PORT);
UPDATE_SAME_TYPE(HINTERNET);

namespace {

const WCHAR* wide(const char16_t* text) { return reinterpret_cast<const WCHAR*>(text); }

// winhttp.dll's functions; null where missing. Loaded once and kept.
struct WinHttp {
  HMODULE module = ::LoadLibraryExW(L"winhttp.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  template <class F>
  F get(const char* name) const {
    return module == nullptr ? nullptr : reinterpret_cast<F>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
  }
  decltype(&::WinHttpOpen) open = get<decltype(open)>("WinHttpOpen");
  decltype(&::WinHttpSetTimeouts) set_timeouts = get<decltype(set_timeouts)>("WinHttpSetTimeouts");
  decltype(&::WinHttpConnect) connect = get<decltype(connect)>("WinHttpConnect");
  decltype(&::WinHttpOpenRequest) open_request = get<decltype(open_request)>("WinHttpOpenRequest");
  decltype(&::WinHttpSendRequest) send_request = get<decltype(send_request)>("WinHttpSendRequest");
  decltype(&::WinHttpReceiveResponse) receive_response = get<decltype(receive_response)>("WinHttpReceiveResponse");
  decltype(&::WinHttpQueryHeaders) query_headers = get<decltype(query_headers)>("WinHttpQueryHeaders");
  decltype(&::WinHttpReadData) read_data = get<decltype(read_data)>("WinHttpReadData");
  decltype(&::WinHttpCloseHandle) close_handle = get<decltype(close_handle)>("WinHttpCloseHandle");
};

const WinHttp& winhttp() {
  static const WinHttp w;
  return w;
}

// The answer of a call into a winhttp.dll that could not be loaded, or that
// lacks the function.
template <class T>
T missing(T failed) {
  ::SetLastError(winhttp().module == nullptr ? ERROR_MOD_NOT_FOUND : ERROR_PROC_NOT_FOUND);
  return failed;
}

}  // namespace

namespace win {

HINTERNET WinHttpOpen(const char16_t* agent, DWORD access_type) {
  const WinHttp& w = winhttp();
  if (w.open == nullptr) return missing<HINTERNET>(nullptr);
  return w.open(wide(agent), access_type, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
}

BOOL WinHttpSetTimeouts(HINTERNET handle, int resolve_ms, int connect_ms, int send_ms, int receive_ms) {
  const WinHttp& w = winhttp();
  if (w.set_timeouts == nullptr) return missing<BOOL>(FALSE);
  return w.set_timeouts(handle, resolve_ms, connect_ms, send_ms, receive_ms);
}

HINTERNET WinHttpConnect(HINTERNET session, const char16_t* server, INTERNET_PORT port) {
  const WinHttp& w = winhttp();
  if (w.connect == nullptr) return missing<HINTERNET>(nullptr);
  return w.connect(session, wide(server), port, 0);
}

HINTERNET WinHttpOpenRequest(HINTERNET connection, const char16_t* verb, const char16_t* object, DWORD flags) {
  const WinHttp& w = winhttp();
  if (w.open_request == nullptr) return missing<HINTERNET>(nullptr);
  return w.open_request(connection, wide(verb), wide(object), nullptr, WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                        flags);
}

BOOL WinHttpSendRequest(HINTERNET request, const char16_t* headers, DWORD headers_length) {
  const WinHttp& w = winhttp();
  if (w.send_request == nullptr) return missing<BOOL>(FALSE);
  return w.send_request(request, headers == nullptr ? WINHTTP_NO_ADDITIONAL_HEADERS : wide(headers),
                        headers == nullptr ? 0 : headers_length, WINHTTP_NO_REQUEST_DATA, 0, 0, 0);
}

BOOL WinHttpReceiveResponse(HINTERNET request) {
  const WinHttp& w = winhttp();
  if (w.receive_response == nullptr) return missing<BOOL>(FALSE);
  return w.receive_response(request, nullptr);
}

BOOL WinHttpQueryHeaders(HINTERNET request, DWORD info_level, void* buffer, DWORD* size) {
  const WinHttp& w = winhttp();
  if (w.query_headers == nullptr) return missing<BOOL>(FALSE);
  return w.query_headers(request, info_level, WINHTTP_HEADER_NAME_BY_INDEX, buffer, reinterpret_cast<::DWORD*>(size),
                         WINHTTP_NO_HEADER_INDEX);
}

BOOL WinHttpReadData(HINTERNET request, void* buffer, DWORD size, DWORD* read) {
  const WinHttp& w = winhttp();
  if (w.read_data == nullptr) return missing<BOOL>(FALSE);
  return w.read_data(request, buffer, size, reinterpret_cast<::DWORD*>(read));
}

BOOL WinHttpCloseHandle(HINTERNET handle) {
  const WinHttp& w = winhttp();
  if (w.close_handle == nullptr) return missing<BOOL>(FALSE);
  return w.close_handle(handle);
}

}  // namespace win
