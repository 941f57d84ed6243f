// Standard streams of the in-memory Windows: pipes that capture bytes,
// consoles that capture UTF-16 units, the raw write and the console calls,
// and the UTF-8 conversion.
#include <cstring>
#include <string>

#include "tests/host/fake_state.h"

namespace fake::detail {

// The NTSTATUS that RtlNtStatusToDosError turns into this DOS code.
win::NTSTATUS status_for(DWORD code) {
  // Each pair here has its mirror in RtlNtStatusToDosError, so a code added to one switch must be
  // added to the other for the round trip to hold.
  switch (code) {
    case 2:
      return static_cast<win::NTSTATUS>(0xC0000034);
    case 5:
      return static_cast<win::NTSTATUS>(0xC0000022);
    case 6:
      return static_cast<win::NTSTATUS>(0xC0000008);
    case 87:
      return static_cast<win::NTSTATUS>(0xC000000D);
    case 109:
      return static_cast<win::NTSTATUS>(0xC000014B);
    case 112:
      return static_cast<win::NTSTATUS>(0xC000007F);
    case 232:
      return static_cast<win::NTSTATUS>(0xC00000B1);
    default:
      // Codes without a pair travel in the low 16 bits under a marker nibble: 1113 (0x459) becomes
      // 0xE0000459, from which RtlNtStatusToDosError takes 0x459 again. Only codes up to 0xFFFF
      // survive this.
      return static_cast<win::NTSTATUS>(0xE0000000u | (code & 0xFFFFu));
  }
}

namespace {

constexpr char16_t kReplacement = 0xFFFD;

// `length` counts the bytes consumed and is at least 1, so loops that advance by it end. `valid`
// tells a malformed sequence from a correctly encoded U+FFFD, which gives the same `cp`.
struct Decoded {
  char32_t cp;
  std::size_t length;
  bool valid;
};

// One UTF-8 sequence; an invalid one yields its maximal valid prefix as one
// replacement character.
Decoded decode(std::string_view s, std::size_t i) {
  // Plain char may be signed; without the cast, bytes from 0x80 up could turn negative and fail
  // the range tests.
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = b(i);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t need;
  // The range allowed for the next continuation byte. Some lead bytes narrow it for the second
  // byte of the sequence.
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp;
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1Fu;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0Fu;
    // After 0xE0 a lower second byte would be an overlong form; after 0xED a higher one would
    // encode a surrogate (U+D800 to U+DFFF).
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07u;
    // After 0xF0 a lower second byte would be overlong; after 0xF4 a higher one would pass
    // U+10FFFF.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {kReplacement, 1, false};
  }
  for (std::size_t k = 1; k <= need; ++k) {
    // `k` is the number of good bytes so far, lead included, and the offending byte is not
    // consumed. For E2 82 41 the test fails at k = 2, so E2 82 becomes one replacement and 41 is
    // then decoded as "A". The size test comes first to keep b() inside the text.
    if (i + k >= s.size() || b(i + k) < lo || b(i + k) > hi) return {kReplacement, k, false};
    cp = (cp << 6) | (b(i + k) & 0x3Fu);
    // A narrowed range holds for the second byte only; later ones take the full 0x80 to 0xBF.
    lo = 0x80;
    hi = 0xBF;
  }
  return {cp, need + 1, true};
}

void append_utf16(std::u16string& out, char32_t cp) {
  if (cp >= 0x10000) {
    // Splits the 20 bits above 0x10000 into a surrogate pair: U+1F600 leaves 0xF600, giving 0xD83D
    // and 0xDE00.
    cp -= 0x10000;
    out += static_cast<char16_t>(0xD800 + (cp >> 10));
    out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
  } else {
    out += static_cast<char16_t>(cp);
  }
}

int stream_of(HANDLE h) {
  const HandleEntry* e = find_handle(h);
  // -1 stands both for an unknown handle and for one that is no standard stream, so callers need a
  // single test before indexing `streams`.
  return e == nullptr ? -1 : e->stream;
}

std::u16string subject_of(HANDLE h) {
  const int s = stream_of(h);
  if (s >= 0) return s == 0 ? u"stdin" : s == 1 ? u"stdout" : u"stderr";
  return fake::utf16(fake::describe_handle(h));
}

}  // namespace

}  // namespace fake::detail

namespace fake {

using namespace detail;

std::string utf8(std::u16string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t cp = text[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      // The increment consumes the low half of the pair as well. D83D DE00 gives 0x10000 + 0xF400
      // + 0x200 = U+1F600.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[++i] - 0xDC00u);
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      // A surrogate without its partner has no UTF-8 form.
      cp = kReplacement;
    }
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

std::u16string utf16(std::string_view text) {
  std::u16string out;
  for (std::size_t i = 0; i < text.size();) {
    const Decoded d = decode(text, i);
    append_utf16(out, d.cp);
    i += d.length;
  }
  return out;
}

void set_stream(Std which, StreamSetup setup) {
  World& w = world();
  const int i = static_cast<int>(which);
  // The old handle is gone; duplicates of it keep writing to the new stream.
  for (auto it = w.handles.begin(); it != w.handles.end();) {
    // The kind is tested too, because a duplicate carries the same stream number and has to stay.
    if (it->second.kind == HandleKind::StdStream && it->second.stream == i) {
      it = w.handles.erase(it);
    } else {
      ++it;
    }
  }
  // Drops what the stream had captured, so text read later comes from the new setup only.
  w.streams[i] = Stream{};
  w.streams[i].setup = setup;
  switch (setup.kind) {
    case StreamKind::None:
      w.std_handles[i] = nullptr;
      break;
    case StreamKind::Invalid:
      w.std_handles[i] = win::INVALID_HANDLE_VALUE;
      break;
    case StreamKind::Closed:
      // A non-null value with no entry in the handle table. Moving `next_handle` on keeps the next
      // handle from getting the same value.
      w.std_handles[i] = reinterpret_cast<HANDLE>(w.next_handle);
      w.next_handle += 4;
      break;
    case StreamKind::Pipe:
    case StreamKind::Console: {
      HandleEntry e;
      e.kind = HandleKind::StdStream;
      e.preexisting = true;
      e.stream = i;
      w.std_handles[i] = add_handle(std::move(e));
      break;
    }
  }
}

const Stream& stream(Std which) { return world().streams[static_cast<int>(which)]; }

std::string stream_text(Std which) {
  const Stream& s = stream(which);
  // A console's text is kept in `units`, whichever call wrote it; `bytes` is filled for the other
  // kinds.
  return s.setup.kind == StreamKind::Console ? utf8(s.units) : s.bytes;
}

std::string stdout_text() { return stream_text(Std::Out); }
std::string stderr_text() { return stream_text(Std::Err); }

}  // namespace fake

namespace fake::detail {

std::size_t write_stream(int stream, std::string_view bytes) {
  fake::Stream& st = world().streams[stream];
  // Without a limit everything is taken. With a limit of 4, a 10-byte write takes 4 and the caller
  // has to send the rest.
  const std::size_t taken = std::min<std::size_t>(bytes.size(), st.setup.max_per_write.value_or(bytes.size()));
  const std::string piece(bytes.substr(0, taken));
  if (st.setup.kind == fake::StreamKind::Console) {
    // Each piece is decoded by itself, so a character split between two writes shows up as
    // replacement characters.
    st.units += fake::utf16(piece);
  } else {
    st.bytes += piece;
  }
  st.byte_writes.push_back(piece);
  return taken;
}

}  // namespace fake::detail

using namespace fake::detail;

namespace win {

BOOL GetConsoleMode(HANDLE console, DWORD* mode) {
  // A fault rule that fires has already set the last error.
  if (enter("GetConsoleMode", subject_of(console), "")) return FALSE;
  const int s = stream_of(console);
  // A pipe is refused like an unknown handle, which lets callers tell a console from redirected
  // output.
  if (s < 0 || world().streams[s].setup.kind != fake::StreamKind::Console) {
    set_last_error(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  *mode = 0x3;  // ENABLE_PROCESSED_OUTPUT | ENABLE_WRAP_AT_EOL_OUTPUT
  return TRUE;
}

int MultiByteToWideChar(UINT code_page, DWORD flags, const char* text, int length, char16_t* wide, int wide_length) {
  if (enter("MultiByteToWideChar", {},
            "cp=" + std::to_string(code_page) + " flags=" + hex(flags) + " length=" + std::to_string(length) +
                " wide_length=" + std::to_string(wide_length))) {
    return 0;
  }
  if (code_page != CP_UTF8 || text == nullptr || length == 0 || wide_length < 0) {
    set_last_error(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // A negative length means null-terminated text, and the terminator is converted and counted too:
  // "hi" with -1 gives 3.
  const std::string_view in = length < 0 ? std::string_view(text, std::strlen(text) + 1)
                                         : std::string_view(text, static_cast<std::size_t>(length));
  std::u16string out;
  for (std::size_t i = 0; i < in.size();) {
    const Decoded d = decode(in, i);
    if (!d.valid && (flags & 0x8) != 0) {  // MB_ERR_INVALID_CHARS
      set_last_error(1113);                // ERROR_NO_UNICODE_TRANSLATION
      return 0;
    }
    append_utf16(out, d.cp);
    i += d.length;
  }
  // A size query: the units needed are returned and `wide` is not touched.
  if (wide_length == 0) return static_cast<int>(out.size());
  if (out.size() > static_cast<std::size_t>(wide_length)) {
    set_last_error(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(wide, out.data(), out.size() * sizeof(char16_t));
  return static_cast<int>(out.size());
}

BOOL WriteConsoleW(HANDLE console, const char16_t* text, DWORD length, DWORD* written) {
  if (enter("WriteConsoleW", subject_of(console), "length=" + std::to_string(length))) return FALSE;
  const int s = stream_of(console);
  if (s < 0 || world().streams[s].setup.kind != fake::StreamKind::Console) {
    set_last_error(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  fake::Stream& st = world().streams[s];
  // A short write still succeeds; only `written` tells the caller how much was taken.
  const std::size_t take = std::min<std::size_t>(length, st.setup.max_per_write.value_or(length));
  const std::u16string piece(text, take);
  st.units += piece;
  st.unit_writes.push_back(piece);
  if (written != nullptr) *written = static_cast<DWORD>(take);
  return TRUE;
}

NTSTATUS NtWriteFile(HANDLE file, IO_STATUS_BLOCK* status, const void* buffer, ULONG length) {
  // This call reports through its NTSTATUS, so the DOS code of the fault rule is translated.
  if (auto code = enter("NtWriteFile", subject_of(file), "length=" + std::to_string(length))) {
    status->Status = status_for(*code);
    status->Information = 0;
    return status->Status;
  }
  HandleEntry* e = find_handle(file);
  if (e == nullptr || (e->stream < 0 && !e->file)) {
    status->Status = status_for(ERROR_INVALID_HANDLE);
    return status->Status;
  }
  const char* bytes = static_cast<const char*>(buffer);
  std::size_t taken = length;
  bool pending = false;
  if (e->file) {
    // The data goes to the end of the body, which all hard links of the file share, and the body
    // gets a fresh write tick.
    e->file->node->body->content.append(bytes, length);
    e->file->node->body->write_time = world().next_write_time++;
  } else {
    taken = write_stream(e->stream, std::string_view(bytes, length));
    pending = world().streams[e->stream].setup.pending;
  }
  status->Status = 0;
  status->Information = taken;
  // Even when STATUS_PENDING is returned, the bytes are already captured and the status block
  // holds the final result.
  return pending ? STATUS_PENDING : 0;
}

ULONG RtlNtStatusToDosError(NTSTATUS status) {
  // NTSTATUS error values are negative as signed numbers; the unsigned form matches the case
  // labels.
  const auto s = static_cast<std::uint32_t>(status);
  switch (s) {
    case 0:
      return 0;
    case 0x103:
      return 997;  // ERROR_IO_PENDING
    case 0xC0000034:
      return 2;
    case 0xC0000022:
      return 5;
    case 0xC0000008:
      return 6;
    case 0xC000000D:
      return 87;
    case 0xC000014B:
      return 109;
    case 0xC000007F:
      return 112;
    case 0xC00000B1:
      return 232;
    default:
      break;
  }
  // Undoes the default case of status_for.
  if ((s & 0xF0000000u) == 0xE0000000u) return s & 0xFFFFu;
  return 317;  // ERROR_MR_MID_NOT_FOUND
}

}  // namespace win
