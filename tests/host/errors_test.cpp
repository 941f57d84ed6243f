// Error kinds, the quoting rule, message texts and the two renderings.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/host/fake_windows.h"
#include "tests/host/fixture.h"
#include "core/errors.h"

namespace {

// Table-driven checks of how a Windows error code turns into text: code to kind, kind to name, the
// quoting of narrow and wide strings, the system's message for a code, and two renderings of a
// whole error. The kind and quoting tests are pure and need no set-up. The message and rendering
// tests run on the FakeWindowsTest fixture: they first plant texts or faults in the in-memory
// Windows, then call os_error_message or a renderer and compare the exact result, in places also
// the logged call. Renderings comes last because its detailed form combines the earlier parts: the
// kind's name and the quoted message.
TEST(ErrorKindTest, EveryListedCodeAndSomeUnlisted) {
  struct Row {
    // Signed, because negative codes are looked up too, down to the smallest 32-bit value.
    std::vector<std::int32_t> codes;
    ErrorKind kind;
  };
  const Row rows[] = {
      {{2, 3, 15, 53, 67}, ErrorKind::NotFound},
      {{5, 10013}, ErrorKind::PermissionDenied},
      {{8, 14}, ErrorKind::OutOfMemory},
      {{17}, ErrorKind::CrossesDevices},
      {{19}, ErrorKind::ReadOnlyFilesystem},
      {{39, 112}, ErrorKind::StorageFull},
      {{80, 183}, ErrorKind::AlreadyExists},
      {{87, 10022}, ErrorKind::InvalidInput},
      {{109, 232}, ErrorKind::BrokenPipe},
      {{120}, ErrorKind::Unsupported},
      {{121, 258, 594, 995, 1053, 1121, 1460, 5910, 7012, 7040, 8014, 8226, 9705, 10060, 13805, 15402, 15403},
       ErrorKind::TimedOut},
      {{123, 161, 206}, ErrorKind::InvalidFilename},
      {{132}, ErrorKind::NotSeekable},
      {{145}, ErrorKind::DirectoryNotEmpty},
      {{170}, ErrorKind::ResourceBusy},
      {{223}, ErrorKind::FileTooLarge},
      {{267}, ErrorKind::NotADirectory},
      {{336}, ErrorKind::IsADirectory},
      {{1131}, ErrorKind::Deadlock},
      {{1142}, ErrorKind::TooManyLinks},
      {{1231, 10051}, ErrorKind::NetworkUnreachable},
      {{1232, 10065}, ErrorKind::HostUnreachable},
      {{1295}, ErrorKind::FilesystemQuotaExceeded},
      {{10035}, ErrorKind::WouldBlock},
      {{10048}, ErrorKind::AddrInUse},
      {{10049}, ErrorKind::AddrNotAvailable},
      {{10050}, ErrorKind::NetworkDown},
      {{10053}, ErrorKind::ConnectionAborted},
      {{10054}, ErrorKind::ConnectionReset},
      {{10057}, ErrorKind::NotConnected},
      {{10061}, ErrorKind::ConnectionRefused},
      {{0, 1, 4, 6, 18, 32, 33, 122, 1920, 1921, 10052, -1, -2147483647 - 1, 0x10000002}, ErrorKind::Uncategorized},
  };
  for (const Row& row : rows) {
    for (const std::int32_t code : row.codes) {
      // Names are compared instead of enumerators so that a failure prints readable kinds. This
      // loses nothing as long as the names are distinct, as they are in the list of the next test.
      EXPECT_EQ(error_kind_name(error_kind_for_code(code)), error_kind_name(row.kind)) << "code " << code;
    }
  }
}

TEST(ErrorKindTest, NamesInDeclarationOrder) {
  // A name's place in this list must equal its enumerator's value: NotFound is 0, InvalidInput is
  // 20, TimedOut is 22. An enumerator inserted or moved in ErrorKind needs the same change here,
  // or the names after it are compared with the wrong values.
  const std::vector<std::string_view> names = {"NotFound",
                                               "PermissionDenied",
                                               "ConnectionRefused",
                                               "ConnectionReset",
                                               "HostUnreachable",
                                               "NetworkUnreachable",
                                               "ConnectionAborted",
                                               "NotConnected",
                                               "AddrInUse",
                                               "AddrNotAvailable",
                                               "NetworkDown",
                                               "BrokenPipe",
                                               "AlreadyExists",
                                               "WouldBlock",
                                               "NotADirectory",
                                               "IsADirectory",
                                               "DirectoryNotEmpty",
                                               "ReadOnlyFilesystem",
                                               "FilesystemLoop",
                                               "StaleNetworkFileHandle",
                                               "InvalidInput",
                                               "InvalidData",
                                               "TimedOut",
                                               "WriteZero",
                                               "StorageFull",
                                               "NotSeekable",
                                               "FilesystemQuotaExceeded",
                                               "FileTooLarge",
                                               "ResourceBusy",
                                               "ExecutableFileBusy",
                                               "Deadlock",
                                               "CrossesDevices",
                                               "TooManyLinks",
                                               "InvalidFilename",
                                               "ArgumentListTooLong",
                                               "Interrupted",
                                               "Unsupported",
                                               "UnexpectedEof",
                                               "OutOfMemory",
                                               "Other",
                                               "Uncategorized"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(error_kind_name(static_cast<ErrorKind>(i)), names[i]);
  }
}

// Both sides are std::string, not C strings, so that an input can hold a NUL in its middle.
struct QuoteRow {
  std::string input;
  std::string expected;
};

// Takes a plain function pointer, so a lambda passed here must capture nothing. The input is
// printed on failure because the expected text alone does not show which raw bytes were given.
void expect_quotes(const std::vector<QuoteRow>& rows, std::string (*quote)(const std::string&)) {
  for (const QuoteRow& row : rows) EXPECT_EQ(quote(row.input), row.expected) << "input: " << row.input;
}

TEST(QuoteTextTest, Escapes) {
  expect_quotes(
      {
          {"", R"("")"},
          {"plain text, 'single' too", R"("plain text, 'single' too")"},
          {R"(C:\dir\"x")", R"("C:\\dir\\\"x\"")"},
          {"tab\there\r\nnext", R"("tab\there\r\nnext")"},
          {std::string("nul\0end", 7), R"("nul\0end")"},
          {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
          {"e\xcc\x81", R"("e\u{301}")"},  // combining acute: a grapheme extender
          {"a\xe2\x80\x8b"
           "b",
           R"("a\u{200b}b")"},  // zero width space: Cf
          {"no\xc2\xa0"
           "break",
           R"("no\u{a0}break")"},             // Zs other than U+0020
          {"\xe3\x80\x80", R"("\u{3000}")"},  // ideographic space
          {"\xe2\x80\xa8", R"("\u{2028}")"},  // line separator: Zl
          {"\xee\x80\x80", R"("\u{e000}")"},  // private use: Co
          {"\xcd\xb8", R"("\u{378}")"},       // unassigned: Cn
          {"\xf0\x9f\x98\x80 \xc3\xa9 \xe4\xb8\xad", "\"\xf0\x9f\x98\x80 \xc3\xa9 \xe4\xb8\xad\""},
          {"\xf3\xa0\x84\x80", R"("\u{e0100}")"},  // supplementary grapheme extender
      },
      [](const std::string& s) { return quote_text(s); });
}

// Unlike quote_text, which leaves a single quote alone, quote_wide escapes it. A proper surrogate
// pair is joined and written as UTF-8, as with U+1F600, while an unpaired unit is written as an
// escape of its own value. DC00 followed by D800 is in the wrong order for a pair, so it gives two
// escapes.
TEST(QuoteWideTest, EscapesSingleQuotesAndUnpairedSurrogates) {
  struct Row {
    std::u16string input;
    std::string expected;
  };
  const Row rows[] = {
      {u"it's", R"("it\'s")"},
      {u"a\\b\"c\td", R"("a\\b\"c\td")"},
      {std::u16string(u"x") + char16_t(0xD800) + u"y", R"("x\u{d800}y")"},
      {std::u16string(1, char16_t(0xDFFF)), R"("\u{dfff}")"},
      {std::u16string(u"a") + char16_t(0xDC00) + char16_t(0xD800), R"("a\u{dc00}\u{d800}")"},
      {std::u16string(1, char16_t(0xDBFF)) + u"\u0301", R"("\u{dbff}\u{301}")"},
      {u"\U0001F600\u00e9", "\"\xf0\x9f\x98\x80\xc3\xa9\""},
      {u"\u200b\u00a0", R"("\u{200b}\u{a0}")"},
  };
  for (const Row& row : rows) EXPECT_EQ(quote_wide(row.input), row.expected) << row.expected;
}

// Message texts come from the in-memory Windows' FormatMessageW.
using OsErrorMessageTest = FakeWindowsTest;

// Only the end is trimmed. In the row for 1000 the two leading spaces and the inner line break
// stay, while the run of U+3000, space, tab, U+2029 and the final line break goes, so the trimming
// has to know Unicode white space. A text of nothing but white space gives an empty message, not a
// fallback text.
TEST_F(OsErrorMessageTest, SystemTextWithoutTrailingWhiteSpace) {
  struct Row {
    std::int32_t code;
    std::u16string system_text;
    std::string expected;
  };
  const Row rows[] = {
      {2, u"The system cannot find the file specified.\r\n", "The system cannot find the file specified."},
      {1000, u"  Line one.\r\nLine two.\u3000 \t\u2029\r\n", "  Line one.\r\nLine two."},
      {1001, u"Insert %1 stays.", "Insert %1 stays."},
      {1002, u"\r\n \u00a0", ""},
      {1003, u"caf\u00e9 \U0001F600\n", "caf\xc3\xa9 \xf0\x9f\x98\x80"},
  };
  for (const Row& row : rows) {
    // The in-memory Windows keys its messages by the unsigned DWORD, while the code under test
    // takes a signed one; the cast keeps the bits.
    fake::set_system_message(static_cast<win::DWORD>(row.code), row.system_text);
    EXPECT_EQ(os_error_message(row.code), row.expected) << "code " << row.code;
  }
}

TEST_F(OsErrorMessageTest, AsksTheSystemWithoutInserts) {
  fake::set_system_message(3, u"The system cannot find the path specified.\r\n");
  // Cleared so that the counts below cover this one lookup and nothing from the set-up.
  fake::clear_log();
  os_error_message(3);
  ASSERT_EQ(fake::count("FormatMessageW"), 1u);
  EXPECT_EQ(fake::count("GetModuleHandleW"), 0u);
  const std::string& args = fake::log().back().args;
  // 0x1200 is FORMAT_MESSAGE_FROM_SYSTEM (0x1000) plus FORMAT_MESSAGE_IGNORE_INSERTS (0x200).
  // Without the second flag a text containing %1 would make Windows look for arguments that are
  // not given. Reading the last log entry relies on FormatMessageW being the last call made.
  EXPECT_NE(args.find("0x1200"), std::string::npos) << args;
  EXPECT_NE(args.find("2048"), std::string::npos) << args;
}

// The marker bit is 0x10000000, so 0x10000022 is looked up as 0x22. Both tables hold a text under
// 0x22, and the system's differs on purpose, so a lookup in the wrong table shows up in the
// result.
TEST_F(OsErrorMessageTest, NtStatusCodesAreLookedUpInNtdllWithTheBitCleared) {
  fake::set_ntdll_message(0x22, u"{Access Denied}\r\nA process has requested access to an object.\r\n");
  fake::set_system_message(0x22, u"wrong table\r\n");
  fake::clear_log();
  EXPECT_EQ(os_error_message(0x10000022), "{Access Denied}\r\nA process has requested access to an object.");
  EXPECT_EQ(fake::subjects("GetModuleHandleW"), (std::vector<std::u16string>{u"NTDLL.DLL"}));
  // 0x1a00 is the 0x1200 of a plain lookup plus FORMAT_MESSAGE_FROM_HMODULE (0x800), which makes
  // the module's table take part.
  EXPECT_NE(fake::log().back().args.find("0x1a00"), std::string::npos) << fake::log_text();
}

// The number in a fallback text is the code that was looked up, printed as signed. With the bit
// cleared, 0x10000022 becomes 0x22 and prints as 34, and 0xD0000022 becomes 0xC0000022 and prints
// as -1073741790. 0xC0000005 does not have the bit and stays as it is.
TEST_F(OsErrorMessageTest, FallbackTexts) {
  struct Row {
    const char* what;
    std::int32_t code;
    std::string expected;
  };
  fake::remove_system_message(1920);
  fake::fail("FormatMessageW", 317).always();
  const Row failing[] = {
      {"unknown code", 1920, "OS Error 1920 (FormatMessageW() returned error 317)"},
      {"cleared NT-status code", 0x10000022, "OS Error 34 (FormatMessageW() returned error 317)"},
      {"negative code", static_cast<std::int32_t>(0xC0000005u),
       "OS Error -1073741819 (FormatMessageW() returned error 317)"},
      {"negative cleared code", static_cast<std::int32_t>(0xD0000022u),
       "OS Error -1073741790 (FormatMessageW() returned error 317)"},
  };
  for (const Row& row : failing) EXPECT_EQ(os_error_message(row.code), row.expected) << row.what;

  // The fault has to go first, or the lookups below would still report 317 and never reach the
  // case of the absent module.
  fake::clear_faults();
  fake::remove_module(u"NTDLL.DLL");
  fake::remove_system_message(0x10000022);
  const std::string no_ntdll = os_error_message(0x10000022);
  // With no NTDLL to search, the bit is not cleared: 0x10000022 prints in full as 268435490. Only
  // the start is compared, because the error number after it is whatever the in-memory Windows
  // reports for the absent text.
  EXPECT_EQ(no_ntdll.rfind("OS Error 268435490 (FormatMessageW() returned error ", 0), 0u) << no_ntdll;

  // One unpaired surrogate makes the whole message unusable: the fallback replaces it, and no part
  // of the text is kept or patched.
  fake::set_system_message(1234, std::u16string(u"bad ") + char16_t(0xD800) + u" text\r\n");
  EXPECT_EQ(os_error_message(1234), "OS Error 1234 (FormatMessageW() returned invalid UTF-16)");
}

// The detailed form quotes the message, so line breaks, quotation marks and backslashes appear
// escaped; the display form prints it raw and adds the code. Codes print as signed: 0x80070005
// gives -2147024891. An error made with Error::simple carries its own text, so neither form shows
// a code for it.
TEST_F(OsErrorMessageTest, Renderings) {
  fake::set_system_message(2, u"The system cannot find the file specified.\r\n");
  fake::set_system_message(1000, u"Line one.\r\nSay \"hi\" \\ there.\r\n");
  fake::set_system_message(1920, u"The file cannot be accessed by the system.\r\n");
  fake::set_system_message(0x80070005u, u"Access is denied.\r\n");
  struct Row {
    Error error;
    std::string detailed;
    std::string display;
  };
  const Row rows[] = {
      {Error::os(2), R"(Os { code: 2, kind: NotFound, message: "The system cannot find the file specified." })",
       "The system cannot find the file specified. (os error 2)"},
      {Error::os(1000), R"(Os { code: 1000, kind: Uncategorized, message: "Line one.\r\nSay \"hi\" \\ there." })",
       "Line one.\r\nSay \"hi\" \\ there. (os error 1000)"},
      {Error::os(1920),
       R"(Os { code: 1920, kind: Uncategorized, message: "The file cannot be accessed by the system." })",
       "The file cannot be accessed by the system. (os error 1920)"},
      {Error::os(0x80070005u), R"(Os { code: -2147024891, kind: Uncategorized, message: "Access is denied." })",
       "Access is denied. (os error -2147024891)"},
      {Error::simple(ErrorKind::WriteZero, "failed to write whole buffer"),
       R"(Error { kind: WriteZero, message: "failed to write whole buffer" })", "failed to write whole buffer"},
      {Error::simple(ErrorKind::InvalidInput, "strings passed to WinAPI cannot contain NULs"),
       R"(Error { kind: InvalidInput, message: "strings passed to WinAPI cannot contain NULs" })",
       "strings passed to WinAPI cannot contain NULs"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(render_detailed(row.error), row.detailed);
    EXPECT_EQ(render_display(row.error), row.display);
  }
}

}  // namespace
