// Jobs on several threads, the first failure stopping them.
#include "client/fetch/workers.h"

#include <algorithm>
#include <atomic>
#include <vector>

#include "client/base/boundary.h"
#include "core/handles.h"

using namespace win;

namespace {

struct Jobs {
  std::size_t count;
  Callback<DWORD(std::size_t)> job;
  std::atomic<std::size_t> next{0};
  std::atomic<DWORD> first{0};

  void work() {
    for (std::size_t i = next++; i < count && first.load() == 0; i = next++) {
      const DWORD code = guarded([&] { return job(i); });
      DWORD none = 0;
      if (code != 0) first.compare_exchange_strong(none, code);
    }
  }

  static DWORD thread(void* jobs) {
    static_cast<Jobs*>(jobs)->work();
    return 0;
  }
};

}  // namespace

DWORD run_jobs(std::size_t count, unsigned parallelism, Callback<DWORD(std::size_t)> job) {
  Jobs jobs{count, job};
  const std::size_t wanted = std::min<std::size_t>(std::max(parallelism, 1u), count);
  std::vector<UniqueHandle> threads;
  threads.reserve(wanted);  // no allocation once a thread runs
  for (std::size_t t = 1; t < wanted; ++t) {
    UniqueHandle thread(CreateThread(&Jobs::thread, &jobs));
    if (!thread.valid()) break;  // fewer threads: those there do the work
    threads.push_back(std::move(thread));
  }
  jobs.work();
  for (const UniqueHandle& thread : threads) WaitForSingleObject(thread.get(), INFINITE);
  return jobs.first.load();
}
