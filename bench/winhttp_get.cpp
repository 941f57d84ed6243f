// Where a fetch's time goes, one piece at a time: one GET of
// http://127.0.0.1:PORT/PATH over WinHTTP read in pieces of PIECE bytes,
// each piece then (as the fetch's stage does) hashed with BCrypt's SHA-256
// ("hash"), and written to FILE ("write", a flush at the end). Prints
//   bytes B reads R ms T
// T timed inside the process (QueryPerformanceCounter), from the request's
// open to the last byte (and the flush).
//
//   winhttp_get.exe PORT PATH PIECE [hash] [write FILE]
#include <windows.h>
#include <bcrypt.h>
#include <winhttp.h>

#include <cstdio>
#include <cwchar>
#include <vector>

int wmain(int argc, wchar_t** argv) {
  if (argc < 4) {
    std::fputs("usage: winhttp_get.exe PORT PATH PIECE [hash] [write FILE]\n", stderr);
    return 2;
  }
  const auto port = static_cast<INTERNET_PORT>(_wtoi(argv[1]));
  const auto piece = static_cast<DWORD>(_wtoi(argv[3]));
  bool hash = false;
  const wchar_t* out = nullptr;
  for (int i = 4; i < argc; ++i) {
    if (std::wcscmp(argv[i], L"hash") == 0) hash = true;
    if (std::wcscmp(argv[i], L"write") == 0 && i + 1 < argc) out = argv[++i];
  }
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  BCRYPT_HASH_HANDLE digest = nullptr;
  if (hash && (BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0) < 0 ||
               BCryptCreateHash(algorithm, &digest, nullptr, 0, nullptr, 0, 0) < 0)) {
    return 3;
  }
  HANDLE file = INVALID_HANDLE_VALUE;
  if (out != nullptr) {
    file = CreateFileW(out, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 4;
  }
  LARGE_INTEGER frequency, start, end;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&start);
  HINTERNET session = WinHttpOpen(L"bench", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, 0);
  HINTERNET connection = session ? WinHttpConnect(session, L"127.0.0.1", port, 0) : nullptr;
  HINTERNET request =
      connection ? WinHttpOpenRequest(connection, L"GET", argv[2], nullptr, nullptr, nullptr, 0) : nullptr;
  if (request == nullptr || !WinHttpSendRequest(request, nullptr, 0, nullptr, 0, 0, 0) ||
      !WinHttpReceiveResponse(request, nullptr)) {
    return 5;
  }
  std::vector<char> buffer(piece);
  unsigned long long bytes = 0;
  unsigned long reads = 0;
  for (;;) {
    DWORD got = 0;
    if (!WinHttpReadData(request, buffer.data(), piece, &got)) return 6;
    if (got == 0) break;
    ++reads;
    bytes += got;
    if (digest != nullptr && BCryptHashData(digest, reinterpret_cast<PUCHAR>(buffer.data()), got, 0) < 0) return 7;
    DWORD written = 0;
    if (file != INVALID_HANDLE_VALUE && (!WriteFile(file, buffer.data(), got, &written, nullptr) || written != got)) {
      return 8;
    }
  }
  if (file != INVALID_HANDLE_VALUE && !FlushFileBuffers(file)) return 9;
  QueryPerformanceCounter(&end);
  const double ms =
      static_cast<double>(end.QuadPart - start.QuadPart) * 1000.0 / static_cast<double>(frequency.QuadPart);
  std::printf("bytes %llu reads %lu ms %.1f\n", bytes, reads, ms);
  return 0;
}
