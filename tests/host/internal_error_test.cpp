// A check that cannot fail, in the rules that update.exe and the kit share:
// an answer that Windows never gives to the growing-buffer query. Without a
// handler (the kit) it comes back as ERROR_INTERNAL_ERROR and the process
// goes on; with the handler that update.exe installs it is the fatal stop,
// located at the query's caller, even deep inside the rules.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "client/api/kit.h"
#include "tests/host/fake_windows.h"
#include "tests/host/fixture.h"
#include "core/internal_error.h"
#include "core/query.h"

namespace {

using namespace win;

// The answer Windows never gives: a full buffer without
// ERROR_INSUFFICIENT_BUFFER.
DWORD full_buffer(char16_t*, DWORD size) { return size; }

struct Told {
  std::string message;
  std::string file;
  std::uint32_t line = 0;
  int count = 0;
};
Told g_told;

void record(std::string_view message, SourceLocation where) {
  g_told.message = message;
  g_told.file = where.file;
  g_told.line = where.line;
  ++g_told.count;
}

class InternalErrorTest : public FakeWorldTest {
 protected:
  void SetUp() override {
    FakeWorldTest::SetUp();
    g_told = Told{};
  }
};

TEST_F(InternalErrorTest, WithoutAHandlerTheQueryReturnsTheError) {
  const Result<std::u16string> result = query_wide_string(full_buffer);
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().has_code(ERROR_INTERNAL_ERROR));
  EXPECT_EQ(fake::stderr_text(), "");
}

TEST_F(InternalErrorTest, TheHandlerIsToldWhatFailedAndWhereThenTheErrorReturns) {
  set_internal_error_handler(record);
  const std::uint32_t line = __LINE__ + 1;
  const Result<std::u16string> result = query_wide_string(full_buffer);
  EXPECT_EQ(g_told.count, 1);
  EXPECT_EQ(g_told.message, "internal error: entered unreachable code");
  EXPECT_TRUE(g_told.file.ends_with("internal_error_test.cpp")) << g_told.file;
  EXPECT_EQ(g_told.line, line);
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().has_code(ERROR_INTERNAL_ERROR));
}

// The kit's functions that reach the full-path query return the code; none
// ends the process or writes to a standard stream.
TEST_F(InternalErrorTest, KitFunctionsReturnTheCode) {
  make_tree(u"C:\\Users\\tester\\App", {u"update.exe", u"update-stage.exe", u"mirn.exe", u"a.dll"});
  fake::script_full_path_name(full_buffer);
  struct Case {
    const char* name;
    DWORD (*call)();
  };
  const std::vector<Case> cases = {
      {"check with a relative install directory", [] { return kit::check_staged(u"App", u"mirn.exe", nullptr, 0); }},
      {"stage into a relative install directory",
       [] { return kit::stage_file(u"App", u"a.dll", u"C:\\Users\\tester\\App\\a.dll", nullptr); }},
      {"watched hand-over with a relative log",
       [] { return kit::hand_over_watched(u"C:\\Users\\tester\\App", u"mirn.exe", u"update.log"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DWORD code = 0;
    EXPECT_NO_THROW(code = c.call());
    EXPECT_EQ(code, ERROR_INTERNAL_ERROR);
  }
  EXPECT_EQ(fake::stdout_text() + fake::stderr_text(), "");
  EXPECT_TRUE(fake::processes().empty());
}

class InternalErrorRunTest : public FakeWindowsTest {};

// The main application's long path is made absolute by the probe of the
// existence test: the stop comes from there, not as "Main app does not
// exist".
TEST_F(InternalErrorRunTest, UpdaterStopsWhereTheQueryWasMade) {
  const std::u16string dir = u"C:\\" + std::u16string(300, u'a');
  fake::set_module_file_name(dir + u"\\update.exe");
  make_tree(dir, {u"update.exe", u"mirn.exe"});
  fake::script_full_path_name(full_buffer);
  const RunResult r = run(u"update mirn.exe");
  EXPECT_EQ(r.status, 101u);
  EXPECT_TRUE(r.via_crt);
  EXPECT_EQ(r.err.rfind("thread 'main' stopped at core/paths.cpp:", 0), 0u) << r.err;
  EXPECT_NE(r.err.find(":\ninternal error: entered unreachable code\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(fake::processes().empty());
}

}  // namespace
