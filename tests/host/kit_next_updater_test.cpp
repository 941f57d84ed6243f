// A new updater on the in-memory Windows: which files are 64-bit Windows
// programs, staging update.exe.next through the kit, the check's and
// discard's view of it, and the command's lines for a refused hand-over
// and a refused new updater.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "client/files/executable.h"
#include "client/api/kit.h"
#include "client/platform/platform.h"
#include "client/command/stage_command.h"
#include "tests/host/fixture.h"
#include "tests/host/pe_image.h"

namespace {

using namespace win;

const char16_t* const kApp = u"C:\\App";

// 1,000 bytes of a fixed pseudo-random sequence: a download gone wrong.
std::string garbage() {
  // A fixed seed gives the same bytes in every run, so the expected reason "no MZ header" is
  // stable and a digest of garbage() can be computed separately from the file's content.
  std::string bytes;
  std::uint32_t x = 12345;
  for (int i = 0; i < 1000; ++i) {
    // Unsigned 32-bit arithmetic wraps by definition, so hosts agree on the sequence. The first
    // step turns 12345 into 0xD3DC167E.
    x = x * 1103515245 + 12345;
    // Takes bits 16 to 23, since the low bits of such a generator repeat after short periods. The
    // first byte is 0xDC, not 'M', so the result cannot begin like a program.
    bytes += static_cast<char>(x >> 16);
  }
  return bytes;
}

// Returns the 32 raw bytes as unsigned char, the type that the kit's digest parameter points to.
// Keep the vector in a variable while its data() is in use; a pointer into a temporary would
// dangle.
std::vector<unsigned char> digest_of(std::string_view content) {
  const std::string d = fake::sha256(content);
  return std::vector<unsigned char>(d.begin(), d.end());
}

// Runs each image through both entrances, the bytes in memory and a file on the fake disk, and
// expects the same verdict from each.
TEST(ExecutableTest, TellsA64BitWindowsProgramFromEverythingElse) {
  const std::string program = pe::image();
  struct Case {
    const char* name;
    std::string bytes;
    // Empty for an image that must be accepted, otherwise the exact reason. The text matters
    // because it reaches the user inside the messages of the check and the command.
    std::optional<std::string> defect;
  };
  // Most defects are a single change to a valid image. The cuts are chosen by offset: 0x30 ends
  // inside the 64-byte DOS header, 0x90 lies 16 bytes past the signature at 0x80, and 0x500 leaves
  // 1280 of 1536 bytes. In the MZ case the header offset reads as 0xFFFFFFFF, so a 32-bit sum with
  // it would wrap.
  const std::vector<Case> cases = {
      {"a PE32+ program", program, std::nullopt},
      {"with bytes after its image", pe::image({.after = "the new updater"}), std::nullopt},
      {"a console program that is not large-address aware", pe::image({.characteristics = 0x2}), std::nullopt},
      {"a DLL", pe::image({.characteristics = 0x2022}), "a DLL, not a program"},
      {"a 32-bit program",
       pe::image({.machine = 0x14C, .characteristics = 0x102, .optional_size = 224, .magic = 0x10B}),
       "built for machine 0x014C, not x64 (0x8664)"},
      {"an ARM64 program", pe::image({.machine = 0xAA64}), "built for machine 0xAA64, not x64 (0x8664)"},
      {"a 32-bit header on x64", pe::image({.magic = 0x10B}), "a 32-bit (PE32) image"},
      {"no optional header", pe::image({.optional_size = 0}), "no PE32+ optional header"},
      {"an object file's characteristics", pe::image({.characteristics = 0x20}), "not marked as an executable image"},
      {"no PE signature",
       [&] {
         std::string b = program;
         // Spoils only the first byte of the signature. The MZ header and the offset in it stay
         // valid, so the check gets as far as the signature before it finds a fault.
         b[0x80] = 'X';
         return b;
       }(),
       "no PE signature"},
      {"headers beyond the first 4096 bytes", pe::image({.pe_offset = 0x2000, .raw_offset = 0x3000}),
       "its headers end beyond the first 4096 bytes"},
      {"cut off in the DOS header", program.substr(0, 0x30), "cut off inside its headers"},
      {"cut off in the PE header", program.substr(0, 0x90), "cut off inside its headers"},
      {"cut off in the section table", program.substr(0, 0x190), "cut off inside its headers"},
      {"cut off in its section", program.substr(0, 0x500), "cut off: 1280 bytes of the 1536 its sections need"},
      {"garbage", garbage(), "no MZ header"},
      {"MZ and then garbage", "MZ" + std::string(998, '\xFF'), "cut off inside its headers"},
      {"an error page", "<html><body>502 Bad Gateway</body></html>", "no MZ header"},
      {"a single M", "M", "no MZ header"},
      {"empty", "", "an empty file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The second argument is the size of the whole file. It is separate from the bytes because a
    // caller may hold only the head, while the sections are measured against the full size.
    EXPECT_EQ(executable_defect(c.bytes, c.bytes.size()), c.defect);
    // The same through the file: its head and its size.
    fake::reset();
    fake::make_file(u"C:\\App\\update.exe.next", c.bytes);
    const ExecutableCheck checked = examine_executable(u"C:\\App\\update.exe.next");
    // All defects share one code, and the reason tells them apart. A good program gives 0 and an
    // empty reason.
    EXPECT_EQ(checked.code, c.defect ? ERROR_BAD_EXE_FORMAT : 0u);
    EXPECT_EQ(checked.reason, c.defect.value_or(""));
    EXPECT_EQ(fake::open_handle_count(), 0u);
  }
  fake::reset();
  // States in which there are no bytes to judge keep their own codes and are not reported as a bad
  // format, so a caller can tell a missing file from a broken one.
  fake::make_dir(u"C:\\App\\update.exe.next");
  EXPECT_EQ(examine_executable(u"C:\\App\\update.exe.next").code, ERROR_DIRECTORY_NOT_SUPPORTED);
  EXPECT_EQ(examine_executable(u"C:\\App\\missing.exe").code, ERROR_FILE_NOT_FOUND);
}

// Supplies an install without a staged updater and two downloads, one a valid program and one
// garbage. Tests that call fake::reset lose these and must build again what they need.
class KitNextUpdaterTest : public FakeWindowsTest {
 protected:
  void SetUp() override {
    FakeWindowsTest::SetUp();
    make_tree(kApp, {u"update.exe=updater 1", u"update-stage.exe", u"mirn.exe", u"data.txt"});
    fake::make_file(u"D:\\Downloads\\update.exe", next_);
    fake::make_file(u"D:\\Downloads\\garbage.exe", garbage());
  }

  // A valid program with text after its image, which makes its content recognisable without
  // affecting the verdict. As a member initialiser it is ready before SetUp writes it to the
  // download.
  const std::string next_ = pe::image({.after = "updater 2"});
};

TEST_F(KitNextUpdaterTest, OnlyAWhole64BitProgramIsStagedAndAFailureLeavesTheOlderOne) {
  const auto good = digest_of(next_);
  // Drops the calls logged before this point, so that the order checked below belongs to
  // stage_updater alone.
  fake::clear_log();
  ASSERT_EQ(kit::stage_updater(kApp, u"D:\\Downloads\\update.exe", good.data()), 0u);
  EXPECT_EQ(fake::content(u"C:\\App\\update.exe.next"), next_);
  // A temporary file of the kit, flushed, closed, then renamed with write-through.
  std::vector<std::string> order;
  for (const fake::Call& c : fake::log()) {
    // Collecting starts at the first flush. Handles closed earlier are therefore ignored, while
    // any close after it is kept and would show up as an extra entry.
    if (c.name == "FlushFileBuffers" || (!order.empty() && (c.name == "CloseHandle" || c.name == "MoveFileExW"))) {
      order.push_back(c.name);
    }
    if (c.name == "MoveFileExW") {
      // The temporary file lies in the install directory itself, so the rename stays on one volume
      // and does not turn into a copy.
      EXPECT_TRUE(c.subject.starts_with(u"C:\\App\\_stage_")) << fake::utf8(c.subject);
      EXPECT_EQ(c.other, u"C:\\App\\update.exe.next");
      // 0x9 is MOVEFILE_REPLACE_EXISTING (1) plus MOVEFILE_WRITE_THROUGH (8): an older
      // update.exe.next is replaced, and the call returns only when the move is on disk.
      EXPECT_EQ(c.args, "flags=0x9");
    }
  }
  // The flush has to come before the rename. Otherwise a power loss could leave the final name on
  // a file whose content had not reached the disk.
  EXPECT_EQ(order, (std::vector<std::string>{"FlushFileBuffers", "CloseHandle", "MoveFileExW"}));
  // Includes the update.exe.next just staged. Comparing with it after a failure proves both that
  // the older one survived and that no temporary file stayed behind.
  const fake::Tree staged = read_tree(kApp);

  struct Case {
    const char* name;
    const char16_t* source;
    const unsigned char* sha256;
    DWORD code;
  };
  const auto other = digest_of("something else");
  // The true digest of the garbage: a matching hash proves only that the download is what was
  // named, and the program check must still refuse it.
  const auto own = digest_of(garbage());
  const std::vector<Case> cases = {
      {"garbage", u"D:\\Downloads\\garbage.exe", nullptr, ERROR_BAD_EXE_FORMAT},
      {"garbage with its own digest", u"D:\\Downloads\\garbage.exe", own.data(), ERROR_BAD_EXE_FORMAT},
      {"a wrong digest", u"D:\\Downloads\\update.exe", other.data(), ERROR_INVALID_DATA},
      {"no source", u"D:\\Downloads\\missing.exe", nullptr, ERROR_FILE_NOT_FOUND},
      {"a null source", nullptr, nullptr, ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kit::stage_updater(kApp, c.source, c.sha256), c.code);
    EXPECT_EQ(read_tree(kApp), staged);
  }
  // Fails the last step, when the temporary file is already complete. The unchanged tree
  // afterwards shows that it was cleaned up.
  fake::fail("MoveFileExW", ERROR_ACCESS_DENIED);
  EXPECT_EQ(kit::stage_updater(kApp, u"D:\\Downloads\\update.exe", nullptr), ERROR_ACCESS_DENIED);
  EXPECT_EQ(read_tree(kApp), staged);
  fake::clear_faults();

  fake::remove(u"C:\\App\\update.exe.next");
  fake::make_dir(u"C:\\App\\update.exe.next");
  EXPECT_EQ(kit::stage_updater(kApp, u"D:\\Downloads\\update.exe", nullptr), ERROR_DIRECTORY_NOT_SUPPORTED);
  EXPECT_EQ(kit::stage_updater(u"C:\\Nowhere", u"D:\\Downloads\\update.exe", nullptr), ERROR_FILE_NOT_FOUND);
}

TEST_F(KitNextUpdaterTest, WithoutADigestNoHashIsComputed) {
  ASSERT_EQ(kit::stage_updater(kApp, u"D:\\Downloads\\update.exe", nullptr), 0u);
  EXPECT_EQ(fake::content(u"C:\\App\\update.exe.next"), next_);
  // The counts cover the whole staging, so a hash that was computed and then thrown away would be
  // noticed as well.
  EXPECT_EQ(fake::count("BCryptCreateHash"), 0u);
  EXPECT_EQ(fake::count("BCryptHashData"), 0u);
}

// After the run's own problems, the check looks at what the watcher would
// install; discard removes it.
TEST_F(KitNextUpdaterTest, TheCheckReportsOneThatIsNoProgramAndDiscardRemovesIt) {
  struct Case {
    const char* name;
    // The content of update.exe.next, or no value to put a directory under that name.
    std::optional<std::string> next;  // none: a directory
    DWORD code;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"a program", next_, 0, ""},
      {"garbage", garbage(), ERROR_BAD_EXE_FORMAT,
       "C:\\App\\update.exe.next: not a 64-bit Windows executable (no MZ header) (the watcher would leave it and keep "
       "the old updater)"},
      {"a DLL", pe::image({.characteristics = 0x2022}), ERROR_BAD_EXE_FORMAT,
       "C:\\App\\update.exe.next: not a 64-bit Windows executable (a DLL, not a program) (the watcher would leave it "
       "and keep the old updater)"},
      {"a directory", std::nullopt, ERROR_DIRECTORY_NOT_SUPPORTED,
       "C:\\App\\update.exe.next: a directory, not a program (the watcher would leave it and keep the old updater)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The name may still hold the file or directory of the case before, and a file and a directory
    // cannot share it.
    if (fake::exists(u"C:\\App\\update.exe.next")) fake::remove(u"C:\\App\\update.exe.next");
    if (c.next) {
      fake::make_file(u"C:\\App\\update.exe.next", *c.next);
    } else {
      fake::make_dir(u"C:\\App\\update.exe.next");
    }
    char16_t problem[512];
    // The size is passed in characters, not bytes; sizeof would claim twice the room that the
    // buffer has.
    EXPECT_EQ(kit::check_staged(kApp, u"mirn.exe", problem, std::size(problem)), c.code);
    EXPECT_EQ(fake::utf8(problem), c.line);
  }
  // The run's problems come first.
  fake::make_file(u"C:\\App\\_new_gone.dll");
  char16_t problem[512];
  // Two problems exist at this point: _new_gone.dll has no target, and update.exe.next is still
  // the directory from the last case. ERROR_FILE_NOT_FOUND, not ERROR_DIRECTORY_NOT_SUPPORTED,
  // shows which one is reported.
  EXPECT_EQ(kit::check_staged(kApp, u"mirn.exe", problem, std::size(problem)), ERROR_FILE_NOT_FOUND);
  fake::remove(u"C:\\App\\_new_gone.dll");
  // Held by another process without read sharing, it cannot be read.
  fake::remove(u"C:\\App\\update.exe.next");
  // A valid program this time, so the failure that follows can only come from the open handle.
  fake::make_file(u"C:\\App\\update.exe.next", next_);
  const fake::HoldId held = fake::hold_open(u"C:\\App\\update.exe.next", 0, GENERIC_WRITE);
  EXPECT_EQ(kit::check_staged(kApp, u"mirn.exe", problem, std::size(problem)), ERROR_SHARING_VIOLATION);
  EXPECT_TRUE(fake::utf8(problem).starts_with("C:\\App\\update.exe.next: cannot be read: ")) << fake::utf8(problem);
  // Must happen before the file is removed below, since the hold shares nothing, deletion
  // included.
  fake::release(held);

  // Discard removes the new updater in the install directory only, and
  // never a directory of that name.
  make_tree(kApp, {u"bin\\update.exe.next", u"_new_data.txt"});
  fake::remove(u"C:\\App\\update.exe.next");
  // Upper case on purpose: Windows file names ignore case, so discard has to find this one too.
  fake::make_file(u"C:\\App\\UPDATE.EXE.NEXT", "garbage");
  DWORD removed = 0;
  EXPECT_EQ(kit::discard_staged(kApp, &removed), 0u);
  // UPDATE.EXE.NEXT and _new_data.txt. The file of the same name in bin is not counted and remains
  // in the tree below.
  EXPECT_EQ(removed, 2u);
  EXPECT_EQ(read_tree(kApp), (fake::Tree{u"update.exe=updater 1", u"update-stage.exe", u"mirn.exe", u"data.txt",
                                         u"bin\\", u"bin\\update.exe.next"}));
  fake::make_dir(u"C:\\App\\update.exe.next");
  EXPECT_EQ(kit::discard_staged(kApp, &removed), 0u);
  // The variable still held 2 from the call before, so 0 also shows that discard sets the count
  // even when it removes nothing.
  EXPECT_EQ(removed, 0u);
  EXPECT_TRUE(fake::is_dir(u"C:\\App\\update.exe.next"));
}

// Every refusal of the command's hand-over says its cause.
TEST_F(KitNextUpdaterTest, TheCommandSaysWhyAHandOverOrANewUpdaterIsRefused) {
  // A case deletes the paths in removed, adds the entries in extra, runs the command and compares
  // the whole of stderr, final newline included.
  struct Case {
    const char* name;
    fake::Tree extra;
    std::vector<const char16_t*> removed;
    std::vector<std::u16string> args;
    std::string err;
  };
  const std::string refused = "update-stage: cannot hand over to the updater in C:\\App: ";
  using Args = std::vector<std::u16string>;
  // The two lines differ only in --watch. A missing updater is tried with both, because either
  // hand-over must name the same cause.
  const Args watched = {u"hand-over", kApp, u"mirn.exe", u"--log", u"C:\\Logs\\update.log", u"--watch"};
  const Args plain = {u"hand-over", kApp, u"mirn.exe", u"--log", u"C:\\Logs\\update.log"};
  // The numbers in the messages are the Windows codes behind the causes: 2 is
  // ERROR_FILE_NOT_FOUND, 160 ERROR_BAD_ARGUMENTS, 193 ERROR_BAD_EXE_FORMAT and 336
  // ERROR_DIRECTORY_NOT_SUPPORTED.
  const std::vector<Case> cases = {
      {"no updater",
       {},
       {u"C:\\App\\update.exe"},
       watched,
       refused + "there is no file C:\\App\\update.exe (os error 2)\n"},
      {"no updater, plain",
       {},
       {u"C:\\App\\update.exe"},
       plain,
       refused + "there is no file C:\\App\\update.exe (os error 2)\n"},
      {"an updater that is a directory",
       {u"update.exe\\"},
       {u"C:\\App\\update.exe"},
       plain,
       refused + "there is no file C:\\App\\update.exe (os error 2)\n"},
      {"no command",
       {},
       {u"C:\\App\\update-stage.exe"},
       watched,
       refused + "there is no file C:\\App\\update-stage.exe (os error 2)\n"},
      {"a staged directory",
       {u"_new_data\\"},
       {},
       watched,
       refused + "C:\\App\\_new_data: a staged directory (only files can be staged; the run stops at it) (os error "
                 "336)\n"},
      {"a staged file without a target",
       {u"_new_gone.dll"},
       {},
       watched,
       refused + "C:\\App\\_new_gone.dll: staged, but its target C:\\App\\gone.dll does not exist (the run stops at "
                 "it) (os error 2)\n"},
      {"no application",
       {},
       {u"C:\\App\\mirn.exe"},
       watched,
       refused + "C:\\App\\mirn.exe: the application does not exist (os error 160)\n"},
      {"a new updater that is no program",
       {u"update.exe.next=not a program"},
       {},
       watched,
       refused + "C:\\App\\update.exe.next: not a 64-bit Windows executable (no MZ header) (the watcher would leave "
                 "it and keep the old updater) (os error 193)\n"},
      {"staging garbage as the updater",
       {},
       {},
       {u"stage-updater", kApp, u"D:\\Downloads\\garbage.exe"},
       "update-stage: cannot stage a new updater in C:\\App from D:\\Downloads\\garbage.exe: not a 64-bit Windows "
       "executable (no MZ header) (os error 193)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Wipes what SetUp built as well, so the install and the garbage download are made again
    // below.
    fake::reset();
    reset_streams();
    make_tree(kApp, {u"update.exe=updater 1", u"update-stage.exe", u"mirn.exe", u"data.txt"});
    fake::make_file(u"D:\\Downloads\\garbage.exe", garbage());
    // Deletion comes before the extra entries. The case that turns update.exe into a directory
    // needs the name free first.
    for (const char16_t* path : c.removed) fake::remove(path);
    make_tree(kApp, c.extra);
    EXPECT_EQ(run_stage_command(c.args), 1);
    EXPECT_EQ(fake::stderr_text(), c.err);
    // A refusal has to come before anything is started, even where the updater itself is present
    // and only a staged file is at fault.
    EXPECT_TRUE(fake::processes().empty());
  }
}

TEST_F(KitNextUpdaterTest, TheCommandStagesANewUpdaterWithItsDigest) {
  const std::string hex = [&] {
    std::string out;
    for (const unsigned char b : fake::sha256(next_))
      out += "0123456789abcdef"[b >> 4], out += "0123456789abcdef"[b & 15];
    return out;
  }();
  // 64 hex digits make a well-formed digest, so the command accepts the line and fails with 1 at
  // the comparison, where a malformed one would give 2. The 13 in the message is
  // ERROR_INVALID_DATA.
  const std::u16string wrong(64, u'0');
  EXPECT_EQ(run_stage_command({u"stage-updater", kApp, u"D:\\Downloads\\update.exe", u"--sha256", wrong}), 1);
  EXPECT_TRUE(fake::stderr_text().ends_with("(os error 13)\n")) << fake::stderr_text();
  // Nothing was staged before, so a file here would mean that the content was put in place before
  // its hash was compared.
  EXPECT_FALSE(fake::exists(u"C:\\App\\update.exe.next"));
  EXPECT_EQ(run_stage_command({u"stage-updater", kApp, u"D:\\Downloads\\update.exe", u"--sha256", fake::utf16(hex)}),
            0);
  EXPECT_EQ(fake::content(u"C:\\App\\update.exe.next"), next_);
  using Args = std::vector<std::u16string>;
  // Rejected as malformed, before any staging: no source, a digest of three digits, and --sha256
  // without a value.
  for (const Args& wrong_line : {Args{u"stage-updater", kApp}, Args{u"stage-updater", kApp, u"x", u"--sha256", u"abc"},
                                 Args{u"stage-updater", kApp, u"x", u"--sha256"}}) {
    EXPECT_EQ(run_stage_command(wrong_line), 2);
  }
}

}  // namespace
