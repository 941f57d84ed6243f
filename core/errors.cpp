/*
 * Turns Windows error codes and simple errors into kinds, names and printable text. For an OS
 * error the renderers derive the kind from the switch and the message from the system; a simple
 * error brings its own kind and text. The detailed rendering passes the message through the
 * quoting rule, while the display rendering leaves it unquoted. The quoting and trimming loops
 * decode one character at a time and move on by its decoded length.
 */
#include "core/errors.h"

#include <array>
#include <optional>

#include "core/platform.h"
#include "core/text.h"
#include "core/unicode_tables.h"

namespace {

// Indexed by the value of ErrorKind, so the order has to be that of the enumerators. Two swapped
// names would still compile and print the wrong kind.
constexpr std::array<std::string_view, 41> kKindNames = {
    "NotFound",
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
    "Uncategorized",
};
// Uncategorized has to stay the last enumerator, with value 40 for 41 names. A kind added before
// it without a name here stops the build.
static_assert(kKindNames.size() == static_cast<std::size_t>(ErrorKind::Uncategorized) + 1);

constexpr std::uint32_t kNtStatusFacilityBit = 0x10000000;
constexpr win::DWORD kMessageBufferUnits = 2048;

void append_hex_escape(std::string& out, char32_t c) {
  static constexpr char kDigits[] = "0123456789abcdef";
  char digits[8];
  std::size_t n = 0;
  do {
    digits[n++] = kDigits[c & 0xF];
    c >>= 4;
  } while (c != 0);
  out += "\\u{";
  while (n > 0) out += digits[--n];
  out += '}';
}

// Appends one character under the quoting rule; `quote_single` also escapes
// the single quotation mark.
void append_quoted_char(std::string& out, char32_t c, bool quote_single) {
  switch (c) {
    case U'\\':
      out += "\\\\";
      return;
    case U'"':
      out += "\\\"";
      return;
    case U'\t':
      out += "\\t";
      return;
    case U'\r':
      out += "\\r";
      return;
    case U'\n':
      out += "\\n";
      return;
    case U'\0':
      out += "\\0";
      return;
    case U'\'':
      out += quote_single ? "\\'" : "'";
      return;
    default:
      break;
  }
  // A grapheme extender is escaped even if it is printable, because it would otherwise merge on
  // screen with the character or quotation mark before it.
  if (is_grapheme_extend(c) || !is_printable(c)) {
    append_hex_escape(out, c);
  } else {
    append_utf8(out, c);
  }
}

// The text without its trailing White_Space characters.
std::string_view trim_trailing_white_space(std::string_view text) {
  // `end` moves past each character that is not white space, so inner spaces stay and a text of
  // nothing but white space becomes empty. For "a b\r\n" it stops at 3.
  std::size_t end = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const Decoded d = decode_utf8(text, pos);
    pos += d.length;
    if (!is_white_space(d.code_point)) end = pos;
  }
  return text.substr(0, end);
}

std::string fallback_message(std::int32_t code, std::string_view reason) {
  std::string out = "OS Error ";
  out += decimal(code);
  out += " (FormatMessageW() returned ";
  out += reason;
  out += ')';
  return out;
}

}  // namespace

ErrorKind error_kind_for_code(std::int32_t code) {
  // The whole code is compared, with no facility bits removed first: 5 is PermissionDenied, but
  // 0x80070005 falls through to Uncategorized.
  switch (code) {
    case 2:
    case 3:
    case 15:
    case 53:
    case 67:
      return ErrorKind::NotFound;
    case 5:
    case 10013:
      return ErrorKind::PermissionDenied;
    case 8:
    case 14:
      return ErrorKind::OutOfMemory;
    case 17:
      return ErrorKind::CrossesDevices;
    case 19:
      return ErrorKind::ReadOnlyFilesystem;
    case 39:
    case 112:
      return ErrorKind::StorageFull;
    case 80:
    case 183:
      return ErrorKind::AlreadyExists;
    case 87:
    case 10022:
      return ErrorKind::InvalidInput;
    case 109:
    case 232:
      return ErrorKind::BrokenPipe;
    case 120:
      return ErrorKind::Unsupported;
    case 121:
    case 258:
    case 594:
    case 995:
    case 1053:
    case 1121:
    case 1460:
    case 5910:
    case 7012:
    case 7040:
    case 8014:
    case 8226:
    case 9705:
    case 10060:
    case 13805:
    case 15402:
    case 15403:
      return ErrorKind::TimedOut;
    case 123:
    case 161:
    case 206:
      return ErrorKind::InvalidFilename;
    case 132:
      return ErrorKind::NotSeekable;
    case 145:
      return ErrorKind::DirectoryNotEmpty;
    case 170:
      return ErrorKind::ResourceBusy;
    case 223:
      return ErrorKind::FileTooLarge;
    case 267:
      return ErrorKind::NotADirectory;
    case 336:
      return ErrorKind::IsADirectory;
    case 1131:
      return ErrorKind::Deadlock;
    case 1142:
      return ErrorKind::TooManyLinks;
    case 1231:
    case 10051:
      return ErrorKind::NetworkUnreachable;
    case 1232:
    case 10065:
      return ErrorKind::HostUnreachable;
    case 1295:
      return ErrorKind::FilesystemQuotaExceeded;
    case 10035:
      return ErrorKind::WouldBlock;
    case 10048:
      return ErrorKind::AddrInUse;
    case 10049:
      return ErrorKind::AddrNotAvailable;
    case 10050:
      return ErrorKind::NetworkDown;
    case 10053:
      return ErrorKind::ConnectionAborted;
    case 10054:
      return ErrorKind::ConnectionReset;
    case 10057:
      return ErrorKind::NotConnected;
    case 10061:
      return ErrorKind::ConnectionRefused;
    default:
      return ErrorKind::Uncategorized;
  }
}

// The index is not checked, so the kind has to be a declared enumerator.
std::string_view error_kind_name(ErrorKind kind) { return kKindNames[static_cast<std::size_t>(kind)]; }

std::string os_error_message(std::int32_t code) {
  char16_t buffer[kMessageBufferUnits] = {};
  // System messages may contain inserts such as %1. No arguments are passed for them, so they have
  // to be left in the text as they are.
  win::DWORD flags = win::FORMAT_MESSAGE_FROM_SYSTEM | win::FORMAT_MESSAGE_IGNORE_INSERTS;
  const void* source = nullptr;
  auto id = static_cast<std::uint32_t>(code);
  // This bit marks an NTSTATUS carried in an HRESULT. Its text is in ntdll's message table under
  // the number without the bit: 0xD0000022 is looked up as 0xC0000022. If the module handle cannot
  // be had, the code stays whole and the system's table alone is asked.
  if ((id & kNtStatusFacilityBit) != 0) {
    if (win::HMODULE ntdll = win::GetModuleHandleW(u"NTDLL.DLL")) {
      id &= ~kNtStatusFacilityBit;
      flags |= win::FORMAT_MESSAGE_FROM_HMODULE;
      source = ntdll;
    }
  }
  // Taken after the bit is cleared, so a fallback text names the number that was looked up:
  // -1073741790 for 0xD0000022.
  const auto shown_code = static_cast<std::int32_t>(id);
  const win::DWORD length = win::FormatMessageW(flags, source, id, 0, buffer, kMessageBufferUnits);
  if (length == 0) {
    // Read before the fallback text is built, since a later call could replace the last error.
    const auto error = static_cast<std::int32_t>(win::GetLastError());
    return fallback_message(shown_code, "error " + decimal(error));
  }
  // The strict conversion gives nothing for malformed UTF-16, and the fallback then says so
  // instead of showing a damaged message.
  const std::optional<std::string> text =
      to_utf8_strict(std::u16string_view(buffer, length < kMessageBufferUnits ? length : kMessageBufferUnits));
  if (!text) return fallback_message(shown_code, "invalid UTF-16");
  // System messages usually end in a line break, which would split the text that render_display
  // adds the code to.
  return std::string(trim_trailing_white_space(*text));
}

std::string quote_text(std::string_view utf8) {
  std::string out = "\"";
  for (std::size_t pos = 0; pos < utf8.size();) {
    const Decoded d = decode_utf8(utf8, pos);
    pos += d.length;
    append_quoted_char(out, d.code_point, false);
  }
  out += '"';
  return out;
}

std::string quote_wide(std::u16string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const DecodedUnits d = decode_utf16(text, i);
    i += d.length;
    // An unpaired surrogate has no valid UTF-8 form, so it goes straight to the hex escape and
    // never reaches append_utf8.
    if (d.unpaired) {
      append_hex_escape(out, d.code_point);
    } else {
      append_quoted_char(out, d.code_point, true);
    }
  }
  out += '"';
  return out;
}

std::string render_detailed(const Error& error) {
  std::string out;
  if (error.is_os()) {
    out = "Os { code: ";
    out += decimal(error.code);
    out += ", kind: ";
    // The kind is worked out from the code here; error.kind is read for simple errors.
    out += error_kind_name(error_kind_for_code(error.code));
    out += ", message: ";
    out += quote_text(os_error_message(error.code));
  } else {
    out = "Error { kind: ";
    out += error_kind_name(error.kind);
    out += ", message: ";
    out += quote_text(error.text);
  }
  out += " }";
  return out;
}

std::string render_display(const Error& error) {
  if (!error.is_os()) return error.text;
  std::string out = os_error_message(error.code);
  out += " (os error ";
  // Prints the code as the error holds it, including the bit that os_error_message may clear for
  // its lookup.
  out += decimal(error.code);
  out += ')';
  return out;
}
