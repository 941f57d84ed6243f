// split_command_line gives back arguments quoted by the usual Windows rules.
//
// The input becomes a program name and a list of arguments; each argument is
// quoted in one of four ways that a program starting another would use, the
// line is split again, and the pieces must come back unchanged. Any line at
// all, taken raw, must split without harm.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "tests/host/fake_windows.h"
#include "update/command_line.h"

namespace {

enum class Style : std::uint8_t {
  quote_when_needed,  // quotes only arguments that are empty or hold blanks or quotes
  always_quote,       // every argument in quotes
  doubled_quotes,     // in quotes, a quotation mark written as two
  escaped_bare,       // no quotes unless blanks; quotation marks escaped with \"
};

bool needs_quotes(std::u16string_view arg) {
  return arg.empty() || arg.find_first_of(u" \t\n\v\"") != std::u16string_view::npos;
}

// The body of an argument with its backslashes and quotation marks escaped:
// n backslashes before a quotation mark become 2n+1 (or 2n and a doubled
// quotation mark); n backslashes at the end become 2n when a closing
// quotation mark follows.
std::u16string escape(std::u16string_view arg, bool closing_quote_follows, bool double_the_quotes) {
  std::u16string out;
  for (std::size_t i = 0; i < arg.size();) {
    std::size_t backslashes = 0;
    while (i < arg.size() && arg[i] == u'\\') ++backslashes, ++i;
    if (i == arg.size()) {
      out.append(closing_quote_follows ? backslashes * 2 : backslashes, u'\\');
    } else if (arg[i] == u'"') {
      if (double_the_quotes) {
        out.append(backslashes * 2, u'\\');
        out += u"\"\"";
      } else {
        out.append(backslashes * 2 + 1, u'\\');
        out += u'"';
      }
      ++i;
    } else {
      out.append(backslashes, u'\\');
      out += arg[i++];
    }
  }
  return out;
}

std::u16string quote(std::u16string_view arg, Style style) {
  switch (style) {
    case Style::quote_when_needed:
      if (!needs_quotes(arg)) return std::u16string(arg);
      break;
    case Style::always_quote:
      break;
    case Style::doubled_quotes:
      return u"\"" + escape(arg, true, true) + u"\"";
    case Style::escaped_bare:
      if (!arg.empty() && arg.find_first_of(u" \t") == std::u16string_view::npos) return escape(arg, false, false);
      break;
  }
  return u"\"" + escape(arg, true, false) + u"\"";
}

// Units that cannot travel in a NUL-terminated command line are replaced.
std::u16string without(std::u16string text, std::u16string_view banned) {
  for (char16_t& u : text) {
    if (u == u'\0' || banned.find(u) != std::u16string_view::npos) u = u'x';
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fake::reset();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::uint8_t style_byte = in.byte();
  const std::uint8_t blank_byte = in.byte();
  const bool quote_program = (style_byte & 0x80) != 0;

  std::vector<std::u16string> pieces = in.pieces(16);
  if (pieces.empty()) pieces.emplace_back();
  // The program name cannot hold a quotation mark; unquoted, no blank either.
  std::u16string program = without(pieces[0], quote_program ? u"\"" : u"\" \t");
  if (!quote_program && program.empty()) program = u"p";

  std::u16string line = quote_program ? u"\"" + program + u"\"" : program;
  std::vector<std::u16string> expected = {program};
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    std::u16string arg = without(pieces[i], u"");
    const auto style = static_cast<Style>((style_byte + i) % 4);
    line += (blank_byte >> (i % 8)) & 1 ? u"\t " : u" ";
    line += quote(arg, style);
    expected.push_back(std::move(arg));
  }
  if (blank_byte & 0x40) line += u"  ";  // trailing blanks add no argument

  const std::vector<std::u16string> got = split_command_line(line.c_str(), u"C:\\App\\update.exe");
  if (got != expected) {
    std::string report = "line: " + fuzz::show(line) + "\n";
    for (const auto& e : expected) report += "  expected: " + fuzz::show(e) + "\n";
    for (const auto& g : got) report += "  got:      " + fuzz::show(g) + "\n";
    std::fputs(report.c_str(), stderr);
  }
  FUZZ_CHECK(got == expected);

  // The same bytes as a raw line: any split is fine, as long as it is one.
  fuzz::Input raw(data, size);
  const std::u16string any = without(raw.raw_units(), u"");
  const std::vector<std::u16string> split = split_command_line(any.c_str(), u"C:\\App\\update.exe");
  FUZZ_CHECK(!split.empty());
  fake::clear_log();
  return 0;
}
