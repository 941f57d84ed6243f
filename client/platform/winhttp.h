// The kit's HTTP client calls: WinHTTP (winhttp.dll, loaded from the system
// directory when first needed; without it each call fails with
// ERROR_MOD_NOT_FOUND, or ERROR_PROC_NOT_FOUND when it lacks the function).
//
// The same boundary as client/platform/platform.h: each function is one
// WinHTTP call under its name, synchronous, with the parameters the kit
// never varies left out. client/platform/win32/winhttp_win32.cpp implements
// them on Windows and compares the constants with the SDK's; the in-memory
// Windows of tests/host implements them over a server of the test's own.
#pragma once

#include <cstdint>

#include "core/platform.h"

namespace win {

using HINTERNET = HANDLE;
using INTERNET_PORT = std::uint16_t;

// WinHttpOpen: the system's proxy settings (AUTOMATIC from Windows 8.1 on,
// ERROR_INVALID_PARAMETER before; DEFAULT is the registry's setting).
constexpr DWORD WINHTTP_ACCESS_TYPE_DEFAULT_PROXY = 0;
constexpr DWORD WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY = 4;
// WinHttpOpenRequest: TLS.
constexpr DWORD WINHTTP_FLAG_SECURE = 0x00800000;
// WinHttpQueryHeaders.
constexpr DWORD WINHTTP_QUERY_CONTENT_LENGTH = 5;
constexpr DWORD WINHTTP_QUERY_STATUS_CODE = 19;
constexpr DWORD WINHTTP_QUERY_CONTENT_RANGE = 53;
constexpr DWORD WINHTTP_QUERY_FLAG_NUMBER = 0x20000000;
constexpr INTERNET_PORT INTERNET_DEFAULT_HTTP_PORT = 80;
constexpr INTERNET_PORT INTERNET_DEFAULT_HTTPS_PORT = 443;

// Its errors.
constexpr DWORD ERROR_WINHTTP_TIMEOUT = 12002;
constexpr DWORD ERROR_WINHTTP_INVALID_URL = 12005;
constexpr DWORD ERROR_WINHTTP_UNRECOGNIZED_SCHEME = 12006;
constexpr DWORD ERROR_WINHTTP_NAME_NOT_RESOLVED = 12007;
constexpr DWORD ERROR_WINHTTP_OPERATION_CANCELLED = 12017;
constexpr DWORD ERROR_WINHTTP_CANNOT_CONNECT = 12029;
constexpr DWORD ERROR_WINHTTP_CONNECTION_ERROR = 12030;
constexpr DWORD ERROR_WINHTTP_HEADER_NOT_FOUND = 12150;
constexpr DWORD ERROR_WINHTTP_INVALID_SERVER_RESPONSE = 12152;
constexpr DWORD ERROR_WINHTTP_SECURE_FAILURE = 12175;

// A session with this user agent, no proxy named (the access type says
// where the settings come from), synchronous.
HINTERNET WinHttpOpen(const char16_t* agent, DWORD access_type);
// The resolve, connect, send and receive timeouts of a session or request.
BOOL WinHttpSetTimeouts(HINTERNET handle, int resolve_ms, int connect_ms, int send_ms, int receive_ms);
// A connection to a server (no connection is made yet).
HINTERNET WinHttpConnect(HINTERNET session, const char16_t* server, INTERNET_PORT port);
// A request of `verb` for `object` (the path and query), HTTP/1.1, no
// referrer, any type accepted; WinHTTP follows redirects by itself (never
// from HTTPS to HTTP).
HINTERNET WinHttpOpenRequest(HINTERNET connection, const char16_t* verb, const char16_t* object, DWORD flags);
// Sends the request with these extra header lines ("Name: value\r\n", null
// for none; their length in characters, or -1 with a NUL), without a body.
BOOL WinHttpSendRequest(HINTERNET request, const char16_t* headers, DWORD headers_length);
BOOL WinHttpReceiveResponse(HINTERNET request);
// A header of the response by its WINHTTP_QUERY_ code: a number (with
// WINHTTP_QUERY_FLAG_NUMBER, a DWORD) or UTF-16 text; `size` in bytes, in
// and out (ERROR_INSUFFICIENT_BUFFER with the size needed).
// ERROR_WINHTTP_HEADER_NOT_FOUND when the response has none.
BOOL WinHttpQueryHeaders(HINTERNET request, DWORD info_level, void* buffer, DWORD* size);
// The body's next bytes: *read 0 at its end.
BOOL WinHttpReadData(HINTERNET request, void* buffer, DWORD size, DWORD* read);
BOOL WinHttpCloseHandle(HINTERNET handle);

}  // namespace win
