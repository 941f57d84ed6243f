// kit_stager.exe: a stand-in application that stages its update through
// the staging kit, for the tests that kill it part-way.
//
//   kit_stager.exe INSTALL_DIR SOURCE_DIR [--wrong-sha256]
//
// Every "_new_" + name file below SOURCE_DIR (in listing order) is staged
// as the same relative name without the prefix in INSTALL_DIR: begin, then
// its content in pieces of 16 bytes, then commit with the content's
// SHA-256 (with --wrong-sha256 one that differs in its last byte). Exits
// with 0, 1 when any stage failed (it goes on with the next file), 2 for
// bad arguments.
//
//   kit_stager.exe --prepare INSTALL_DIR LOG [--hand-over]
//
// An application that prepares its watched update (mirn.exe) and runs on:
// it writes "prepared {code}" on standard output; with --hand-over it then
// hands over and writes "handed over {code}", and waits for its standard
// input to end (a test kills it, or closes that pipe).
//
//   kit_stager.exe --prepare-by-command CONTROL_DIR STAGE_EXE INSTALL_DIR LOG
//
// The same application, preparing through the command (the kill campaign,
// which drives it by files in CONTROL_DIR): it runs "STAGE_EXE prepare
// INSTALL_DIR mirn.exe --log LOG", which follows this process, and writes
// its exit status to CONTROL_DIR\prepared; then it waits until
// CONTROL_DIR\go or CONTROL_DIR\end is there. At "go" it runs "STAGE_EXE
// hand-over INSTALL_DIR mirn.exe --log LOG --watch", writes its status to
// CONTROL_DIR\handed-over and ends, as an application ends once it has
// handed over; at "end" it ends without handing over. The commands' output
// goes to CONTROL_DIR\commands.out.
#include <windows.h>
#include <bcrypt.h>

#include <string>
#include <vector>

#include "update_client.h"

namespace {

struct Source {
  std::wstring relative_target;
  std::string content;
};

std::string read_all(const std::wstring& path) {
  std::string bytes;
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return bytes;
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) bytes.append(buffer, got);
  CloseHandle(file);
  return bytes;
}

void collect(const std::wstring& root, const std::wstring& relative, std::vector<Source>& out) {
  WIN32_FIND_DATAW data;
  const std::wstring dir = relative.empty() ? root : root + L"\\" + relative;
  HANDLE search = FindFirstFileW((dir + L"\\*").c_str(), &data);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    const std::wstring name = data.cFileName;
    if (name == L"." || name == L"..") continue;
    const std::wstring below = relative.empty() ? name : relative + L"\\" + name;
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      collect(root, below, out);
    } else if (name.rfind(L"_new_", 0) == 0) {
      const std::wstring target = (relative.empty() ? L"" : relative + L"\\") + name.substr(5);
      out.push_back({target, read_all(root + L"\\" + below)});
    }
  } while (FindNextFileW(search, &data));
  FindClose(search);
}

bool sha256(const std::string& bytes, unsigned char digest[32]) {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  bool ok = BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0) >= 0 &&
            BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0) >= 0 &&
            BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data())),
                           static_cast<ULONG>(bytes.size()), 0) >= 0 &&
            BCryptFinishHash(hash, digest, 32, 0) >= 0;
  if (hash != nullptr) BCryptDestroyHash(hash);
  if (algorithm != nullptr) BCryptCloseAlgorithmProvider(algorithm, 0);
  return ok;
}

}  // namespace

// The application that prepares, and runs on until it is killed or its
// input ends.
int prepare(int argc, wchar_t** argv) {
  if (argc < 4 || argc > 5 || (argc == 5 && std::wstring(argv[4]) != L"--hand-over")) return 2;
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  const auto say = [&](const std::string& line) {
    DWORD written = 0;
    WriteFile(out, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  };
  say("prepared " + std::to_string(update_prepare_watched(argv[2], L"mirn.exe", argv[3], nullptr)) + "\n");
  if (argc == 5) say("handed over " + std::to_string(update_hand_over_watched(argv[2], L"mirn.exe", argv[3])) + "\n");
  char byte = 0;
  DWORD got = 0;
  while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), &byte, 1, &got, nullptr) && got != 0) {
  }
  return 0;
}

bool exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// Writes `text` to `path` whole: a temporary file renamed over it, so that
// a reader never sees it half written.
void write_whole(const std::wstring& path, const std::string& text) {
  const std::wstring temporary = path + L".tmp";
  HANDLE file = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(file);
  MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING);
}

// Runs `command_line` to its end with `out` as its standard output and
// error: its exit status, or 1000 + the code of CreateProcessW.
DWORD run_command(std::wstring command_line, HANDLE out) {
  STARTUPINFOW start{};
  start.cb = sizeof start;
  start.dwFlags = STARTF_USESTDHANDLES;
  start.hStdOutput = out;
  start.hStdError = out;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &start, &process)) {
    return 1000 + GetLastError();
  }
  CloseHandle(process.hThread);
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD status = 0;
  GetExitCodeProcess(process.hProcess, &status);
  CloseHandle(process.hProcess);
  return status;
}

int prepare_by_command(int argc, wchar_t** argv) {
  if (argc != 6) return 2;
  const std::wstring control = argv[2];
  const std::wstring quoted = L"\"" + std::wstring(argv[3]) + L"\" ";
  const std::wstring install = L" \"" + std::wstring(argv[4]) + L"\" mirn.exe --log \"" + argv[5] + L"\"";
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE out = CreateFileW((control + L"\\commands.out").c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           &inherit, OPEN_ALWAYS, 0, nullptr);
  if (out == INVALID_HANDLE_VALUE) return 1;
  write_whole(control + L"\\prepared", std::to_string(run_command(quoted + L"prepare" + install, out)));
  while (!exists(control + L"\\go")) {
    if (exists(control + L"\\end")) return 0;
    Sleep(5);
  }
  write_whole(control + L"\\handed-over",
              std::to_string(run_command(quoted + L"hand-over" + install + L" --watch", out)));
  CloseHandle(out);
  return 0;
}

int wmain(int argc, wchar_t** argv) {
  if (argc > 1 && std::wstring(argv[1]) == L"--prepare") return prepare(argc, argv);
  if (argc > 1 && std::wstring(argv[1]) == L"--prepare-by-command") return prepare_by_command(argc, argv);
  if (argc < 3 || argc > 4 || (argc == 4 && std::wstring(argv[3]) != L"--wrong-sha256")) return 2;
  const bool wrong = argc == 4;
  std::vector<Source> sources;
  collect(argv[2], L"", sources);
  int status = 0;
  for (const Source& s : sources) {
    unsigned char digest[32];
    if (!sha256(s.content, digest)) return 1;
    if (wrong) digest[31] ^= 1;
    update_stage* stage = nullptr;
    if (update_stage_begin(argv[1], s.relative_target.c_str(), &stage) != 0) {
      status = 1;
      continue;
    }
    DWORD code = 0;
    for (std::size_t at = 0; at < s.content.size() && code == 0; at += 16) {
      code = update_stage_write(stage, s.content.data() + at, std::min<std::size_t>(16, s.content.size() - at));
    }
    if (code != 0) {
      update_stage_abort(stage);
      status = 1;
    } else if (update_stage_commit(stage, digest) != 0) {
      status = 1;
    }
  }
  return status;
}
