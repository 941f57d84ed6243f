// The owner of a started process's two handles (core/handles.h): both are
// closed, the process's first, when the owner ends or is used for another
// start; a process handle taken out is the taker's to close.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/host/fake_windows.h"
#include "tests/host/fixture.h"
#include "core/handles.h"

namespace {

using namespace win;

// Starts processes through UniqueProcessInformation and reads from the fake's call log which
// handles were closed, and in what order. start() passes child.put() to CreateProcessW, which
// fills in both handles; closed_handles() then lists the CloseHandle calls since the last reset.
// Each case keeps its owners inside its own function, so their destructors have run before the log
// is read.
void start(UniqueProcessInformation& child) {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  // CreateProcessW takes a writable command line, so the text lives in a string and not in a
  // literal.
  std::u16string line = u"\"C:\\App\\mirn.exe\"";
  ASSERT_TRUE(CreateProcessW(u"C:\\App\\mirn.exe", line.data(), FALSE, 0, nullptr, &startup, child.put()));
}

std::vector<std::string> closed_handles() {
  std::vector<std::string> out;
  for (const auto& call : fake::log()) {
    if (call.name == "CloseHandle") out.push_back(fake::utf8(call.subject));
  }
  return out;
}

struct OwnerCase {
  const char* name;
  std::function<void()> use;
  std::vector<std::string> closed;
};

class HandlesTest : public FakeWorldTest {};

TEST_F(HandlesTest, ProcessInformationClosesBothHandlesProcessFirst) {
  const std::vector<OwnerCase> cases = {
      {"the owner ends",
       [] {
         UniqueProcessInformation child;
         start(child);
         EXPECT_NE(child.get().dwProcessId, 0u);
       },
       {"process", "thread"}},
      {"a second start through the same owner",
       [] {
         UniqueProcessInformation child;
         start(child);
         // The first pair must be closed before its handles are overwritten, hence four closes in
         // all.
         start(child);
       },
       {"process", "thread", "process", "thread"}},
      {"the process handle taken",
       [] {
         // Declared outside the block so that it outlives the owner: the thread handle closes at
         // the inner brace, the process handle only at the end. The order is therefore reversed
         // here.
         UniqueHandle process;
         {
           UniqueProcessInformation child;
           start(child);
           process = child.take_process();
           EXPECT_EQ(child.get().hProcess, nullptr);
         }
         EXPECT_TRUE(process.valid());
       },
       {"thread", "process"}},
      {"a failed start",
       [] {
         UniqueProcessInformation child;
         STARTUPINFOW startup{};
         startup.cb = sizeof startup;
         std::u16string line = u"none.exe";
         // The loop creates only mirn.exe, so this start fails, and an owner that received no
         // handles must not call CloseHandle at all.
         EXPECT_FALSE(CreateProcessW(u"C:\\App\\none.exe", line.data(), FALSE, 0, nullptr, &startup, child.put()));
       },
       {}},
  };
  for (const OwnerCase& c : cases) {
    SCOPED_TRACE(c.name);
    fake::reset();
    fake::make_file(u"C:\\App\\mirn.exe");
    c.use();
    EXPECT_EQ(closed_handles(), c.closed);
    // Checked for each case, because the next reset would wipe out a leak before TearDown could
    // see it.
    EXPECT_EQ(fake::open_handle_count(), 0u) << fake::open_handles_text();
  }
}

}  // namespace
