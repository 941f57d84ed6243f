// A web server for the fetch tests: nginx from Debian's packages, started
// on 127.0.0.1 on a free port with a configuration of the test's own
// (`nginx -c FILE -p DIR`, in the foreground, its pid, logs and temporary
// files under DIR), its access log read back, and ended with the test
// object whatever the test's outcome; and a proxy of the test's own in
// front of it that cuts or stalls a connection part-way
// (tests/windows/web/fault_proxy.py). Both run on the Linux side, started
// through linux_shell; natively on Windows there is none (available() is
// false and the tests skip).
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tests/windows/harness.h"
#include "tests/windows/linux_shell.h"

namespace web {

// A scratch directory without the updater in it.
inline harness::InstallOptions scratch_options() {
  harness::InstallOptions o;
  o.with_updater = false;
  return o;
}

// A port on 127.0.0.1 that nobody listens on now (0 when none was found).
inline unsigned short free_port() {
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return 0;
  unsigned short port = 0;
  const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s != INVALID_SOCKET) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int size = sizeof address;
    if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
      port = ntohs(address.sin_port);
    }
    closesocket(s);
  }
  WSACleanup();
  return port;
}

// Whether something accepts connections on 127.0.0.1:port.
inline bool accepting(unsigned short port) {
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return false;
  bool ok = false;
  const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s != INVALID_SOCKET) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    ok = connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    closesocket(s);
  }
  WSACleanup();
  return ok;
}

inline bool wait_accepting(unsigned short port) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (!accepting(port)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    Sleep(20);
  }
  return true;
}

// A Linux process started in the background whose pid is kept in a file;
// killed (and waited for) when the object goes.
class LinuxProcess {
 public:
  LinuxProcess() = default;
  LinuxProcess(const LinuxProcess&) = delete;
  LinuxProcess& operator=(const LinuxProcess&) = delete;
  ~LinuxProcess() { stop(); }

  // Runs `command` (a shell command line) in the background.
  bool start(const std::string& command, const std::string& pid_file) {
    pid_file_ = pid_file;
    return linux_shell::run("(" + command + ") </dev/null >/dev/null 2>&1 & echo $! > " +
                            linux_shell::shell_word(pid_file)) == 0;
  }
  void stop() {
    if (pid_file_.empty()) return;
    const std::string pid = "$(cat " + linux_shell::shell_word(pid_file_) + ")";
    linux_shell::run("kill " + pid + "; for i in $(seq 200); do kill -0 " + pid +
                     " 2>/dev/null || exit 0; sleep 0.05; done; kill -9 " + pid);
    pid_file_.clear();
  }

 private:
  std::string pid_file_;
};

// nginx serving the directory `root` (a Windows path).
class Nginx {
 public:
  // Extra lines inside the server block (locations of a test's own); with
  // `tls`, the lines that name its certificate, and TLS on the port.
  explicit Nginx(const std::wstring& root, const std::string& locations = {}, const std::string& tls = {}) {
    if (!linux_shell::available() || !harness::exists(L"Z:\\usr\\sbin\\nginx")) {
      why_not_ = "nginx is not installed (scripts/setup.sh installs it) or this is not Wine";
      return;
    }
    const auto dir = linux_shell::unix_path(scratch_.dir());
    const auto served = linux_shell::unix_path(root);
    port_ = free_port();
    if (!dir || !served || port_ == 0) {
      why_not_ = "no Linux path or no free port";
      return;
    }
    dir_ = *dir;
    const std::string conf = "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + dir_ +
                             "/nginx.pid;\nerror_log " + dir_ +
                             "/error.log;\nevents { worker_connections 64; }\nhttp {\n"
                             "  log_format feed '$request_method $uri \"$http_range\" $status $body_bytes_sent';\n"
                             "  access_log " +
                             dir_ +
                             "/access.log feed;\n"
                             "  client_body_temp_path " +
                             dir_ + "/body;\n  proxy_temp_path " + dir_ +
                             "/proxy;\n"
                             "  fastcgi_temp_path " +
                             dir_ + "/fastcgi;\n  uwsgi_temp_path " + dir_ +
                             "/uwsgi;\n"
                             "  scgi_temp_path " +
                             dir_ +
                             "/scgi;\n"
                             "  default_type application/octet-stream;\n  keepalive_timeout 0;\n"
                             "  server {\n    listen 127.0.0.1:" +
                             std::to_string(port_) + (tls.empty() ? "" : " ssl") + ";\n    root " + *served + ";\n" +
                             tls + locations + "\n  }\n}\n";
    if (!scratch_.write(L"nginx.conf", conf)) {
      why_not_ = "the configuration could not be written";
      return;
    }
    if (!process_.start("exec /usr/sbin/nginx -c " + linux_shell::shell_word(dir_ + "/nginx.conf") + " -p " +
                            linux_shell::shell_word(dir_),
                        dir_ + "/launched.pid") ||
        !wait_accepting(port_)) {
      why_not_ = "nginx did not start: " + scratch_.read(L"error.log").value_or("no error log");
      return;
    }
    running_ = true;
  }

  bool running() const { return running_; }
  const std::string& why_not() const { return why_not_; }
  unsigned short port() const { return port_; }
  std::wstring url(const std::wstring& path = L"/") const {
    return L"http://127.0.0.1:" + std::to_wstring(port_) + path;
  }
  std::wstring https_url(const std::wstring& path) const {
    return L"https://127.0.0.1:" + std::to_wstring(port_) + path;
  }
  // The access log's lines: "GET /files/ab \"bytes=10-\" 206 90".
  std::vector<std::string> access_log() const {
    std::vector<std::string> lines;
    const std::string text = scratch_.read(L"access.log").value_or("");
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      lines.push_back(text.substr(start, end - start));
    }
    return lines;
  }
  std::size_t requests_of(const std::string& uri) const {
    std::size_t n = 0;
    for (const std::string& line : access_log()) n += line.rfind("GET " + uri + " ", 0) == 0 ? 1 : 0;
    return n;
  }

 private:
  harness::InstallDir scratch_{scratch_options()};
  std::string dir_;
  unsigned short port_ = 0;
  bool running_ = false;
  std::string why_not_;
  LinuxProcess process_;  // last: ended before its directory goes
};

// The proxy in front of a server on `upstream`.
class FaultProxy {
 public:
  FaultProxy(unsigned short upstream, const std::string& mode, std::size_t after, unsigned count) {
    const auto script = linux_shell::unix_path(harness::built_beside(L"fault_proxy.py"));
    const auto dir = linux_shell::unix_path(scratch_.dir());
    port_ = free_port();
    if (!script || !dir || port_ == 0) return;
    running_ = process_.start("exec python3 " + linux_shell::shell_word(*script) + " " + std::to_string(port_) + " " +
                                  std::to_string(upstream) + " " + mode + " " + std::to_string(after) + " " +
                                  std::to_string(count),
                              *dir + "/proxy.pid") &&
               wait_accepting(port_);
  }
  bool running() const { return running_; }
  std::wstring url(const std::wstring& path) const { return L"http://127.0.0.1:" + std::to_wstring(port_) + path; }

 private:
  harness::InstallDir scratch_{scratch_options()};
  unsigned short port_ = 0;
  bool running_ = false;
  LinuxProcess process_;
};

}  // namespace web
