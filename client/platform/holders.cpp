#include "client/platform/holders.h"

#include <vector>

#include "client/platform/platform.h"
#include "core/text.h"

using namespace win;

namespace {

// A Restart Manager session, ended with the object.
class RmSession {
 public:
  RmSession() {
    char16_t key[CCH_RM_SESSION_KEY + 1] = {};
    started_ = RmStartSession(&session_, key) == 0;
  }
  RmSession(const RmSession&) = delete;
  RmSession& operator=(const RmSession&) = delete;
  ~RmSession() {
    if (started_) RmEndSession(session_);
  }
  bool started() const { return started_; }
  DWORD get() const { return session_; }

 private:
  DWORD session_ = 0;
  bool started_ = false;
};

// A name for the log: one line, whatever the process calls itself.
std::string one_line(std::u16string_view name) {
  std::string text = to_utf8_lossy(name);
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  return text;
}

}  // namespace

std::vector<Holder> list_holders(const Path& path) {
  RmSession session;
  if (!session.started()) return {};
  const char16_t* files[] = {path.c_str()};
  if (RmRegisterResources(session.get(), 1, files) != 0) return {};
  std::vector<RM_PROCESS_INFO> processes;
  UINT count = 0;
  // The list can grow between the calls: a few tries.
  for (int attempt = 0; attempt < 4; ++attempt) {
    UINT needed = 0;
    DWORD reasons = 0;
    count = static_cast<UINT>(processes.size());
    const DWORD code =
        RmGetList(session.get(), &needed, &count, processes.empty() ? nullptr : processes.data(), &reasons);
    if (code == 0) break;
    if (code != ERROR_MORE_DATA) return {};
    processes.resize(needed);
    count = 0;
  }
  if (count == 0 || count > processes.size()) return {};
  std::vector<Holder> holders;
  for (UINT i = 0; i < count; ++i) {
    const RM_PROCESS_INFO& p = processes[i];
    std::size_t length = 0;
    while (length < std::size(p.strAppName) && p.strAppName[length] != u'\0') ++length;
    holders.push_back({std::u16string(p.strAppName, length), p.Process.dwProcessId});
  }
  return holders;
}

std::string describe_holders(const Path& path) {
  const std::vector<Holder> holders = list_holders(path);
  if (holders.empty()) return {};
  std::string text = " (held by ";
  for (std::size_t i = 0; i < holders.size(); ++i) {
    if (i > 0) text += ", ";
    text += one_line(holders[i].name) + " (pid " + std::to_string(holders[i].pid) + ")";
  }
  return text + ")";
}
