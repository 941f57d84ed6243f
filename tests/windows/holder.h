// file_holder.exe (tests/windows/holder/file_holder.cpp), the other process
// of the reliability tests that keeps targets open: starting it on a list of
// files and steering it through its control directory.
#pragma once

#include <windows.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/windows/child_process.h"
#include "tests/windows/harness.h"

namespace holder {

inline bool wait_for_file(const std::wstring& path, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!harness::exists(path)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    Sleep(10);
  }
  return true;
}

// A running holder: it holds every file of its list from its start until
// go(), then lets them go once ("once") or keeps reopening them ("cycle")
// until stop(). The process is killed if it still runs when this goes.
class Holder {
 public:
  // Writes the list into `control` (made if missing) and starts the holder;
  // ready() once it holds everything.
  Holder(const std::vector<std::wstring>& files, DWORD share, const wchar_t* mode, int hold_ms, int gap_ms,
         const std::wstring& control)
      : control_(control) {
    std::string list;
    for (const std::wstring& f : files) list += harness::utf8(f) + "\n";
    const std::wstring list_file = harness::join(control, L"list.txt");
    if (!harness::make_dirs(control) || !harness::write_file(list_file, list)) return;
    const harness::Handle nul = child::open_for_child(L"NUL", true);
    process_ = child::start(harness::built_beside(L"file_holder.exe"),
                            L"file_holder.exe \"" + list_file + L"\" " + std::to_wstring(share) + L" " + mode + L" " +
                                std::to_wstring(hold_ms) + L" " + std::to_wstring(gap_ms) + L" \"" + control + L"\"",
                            {nul.get(), nul.get(), nul.get()});
    ready_ = process_.started() && wait_for_file(harness::join(control, L"ready"), std::chrono::milliseconds(30000));
  }

  bool ready() const { return ready_; }
  void go() const { harness::write_file(harness::join(control_, L"go"), ""); }
  // Tells it to end and waits for that; false when it did not end.
  bool stop() const {
    harness::write_file(harness::join(control_, L"stop"), "");
    return process_.wait(std::chrono::milliseconds(30000)).has_value();
  }

 private:
  std::wstring control_;
  child::Process process_;
  bool ready_ = false;
};

}  // namespace holder
