#include "update/streams.h"

#include <cstddef>
#include <cstring>
#include <string>

#include "core/errors.h"
#include "update/fatal.h"
#include "update/platform.h"
#include "core/text.h"

namespace {

constexpr std::size_t kStdoutBufferSize = 1024;
// The most UTF-8 handed to the console in one call; its UTF-16 never needs
// more units than it has bytes.
constexpr std::size_t kConsoleChunk = 4096;

// Per stream: the start of a UTF-8 sequence that a write ended in the middle
// of, kept until the next write completes it.
struct HeldBytes {
  char bytes[4] = {};
  std::size_t size = 0;
};

struct StdoutBuffer {
  char data[kStdoutBufferSize] = {};
  std::size_t size = 0;
  bool unbuffered = false;
};

HeldBytes g_held_stdout;
HeldBytes g_held_stderr;
StdoutBuffer g_stdout;

Error write_zero() { return Error::simple(ErrorKind::WriteZero, "failed to write whole buffer"); }

// --- Console writes ---------------------------------------------------------
//
// A console takes UTF-16, so each write converts the UTF-8 it is given and
// then counts how many of those bytes went out. Characters stay whole across
// writes by three rules, one step each below:
//   - the start of a character that a write ends in is held back (HeldBytes)
//     and goes out with the bytes that complete it (send_held);
//   - one call converts at most kConsoleChunk bytes, cut before a character
//     that the chunk ends inside (send_chunk);
//   - when the console takes only some of the units, the bytes they came from
//     are counted back, and a pair that the console split has its low half
//     written at once (write_console_utf8).

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Where the text stops being whole characters: the start of the last
// character when the continuation bytes after its lead byte are fewer than
// that lead byte announces, otherwise the end of the text.
std::size_t whole_characters_end(std::string_view text) {
  std::size_t lead = text.size();
  std::size_t continuations = 0;
  while (lead > 0 && continuations < 3 && is_continuation(text[lead - 1])) {
    --lead;
    ++continuations;
  }
  if (lead == 0) return text.size();  // no lead byte: nothing to wait for
  --lead;
  const bool incomplete = utf8_sequence_length(text[lead]) > continuations + 1;
  return incomplete ? lead : text.size();
}

// The number of UTF-8 bytes that the first `count` units were converted
// from. A pair stands for 4 bytes: 3 are counted at its high half (as for any
// unit from U+0800 up) and 1 at its low half.
std::size_t utf8_length_of(const char16_t* units, std::size_t count) {
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char16_t u = units[i];
    if (u < 0x80) {
      bytes += 1;
    } else if (u < 0x800) {
      bytes += 2;
    } else if (is_low_surrogate(u)) {
      bytes += 1;
    } else {
      bytes += 3;
    }
  }
  return bytes;
}

// Converts whole characters to UTF-16 and writes them to the console.
// Returns the number of bytes of `text` written.
Result<std::size_t> write_console_utf8(win::HANDLE console, std::string_view text) {
  char16_t units[kConsoleChunk];
  const int count = win::MultiByteToWideChar(win::CP_UTF8, 0, text.data(), static_cast<int>(text.size()), units,
                                             static_cast<int>(kConsoleChunk));
  if (count <= 0) return Error::os(win::GetLastError());
  win::DWORD written = 0;
  if (!win::WriteConsoleW(console, units, static_cast<win::DWORD>(count), &written)) {
    return Error::os(win::GetLastError());
  }
  if (written >= static_cast<win::DWORD>(count)) return text.size();
  std::size_t bytes = utf8_length_of(units, written);
  if (is_low_surrogate(units[written])) {
    // The console split a pair: its low half goes now, or it would be lost
    // with the bytes already counted for the high half.
    win::DWORD rest = 0;
    if (!win::WriteConsoleW(console, &units[written], 1, &rest)) return Error::os(win::GetLastError());
    bytes += 1;
  }
  return bytes;
}

// Adds the continuation bytes at the start of `text` to the held start of a
// character, and sends it once it is complete, or once a byte that cannot
// continue it comes (it then goes out as U+FFFD). Returns the bytes taken
// from `text`, which may be none.
Result<std::size_t> send_held(win::HANDLE console, HeldBytes& held, std::string_view text) {
  const std::size_t needed = utf8_sequence_length(held.bytes[0]);
  std::size_t taken = 0;
  while (held.size < needed && taken < text.size() && is_continuation(text[taken])) {
    held.bytes[held.size++] = text[taken++];
  }
  if (held.size < needed && taken == text.size()) return taken;  // still incomplete: wait for more
  const Result<std::size_t> sent = write_console_utf8(console, std::string_view(held.bytes, held.size));
  if (!sent) return sent.error();
  held.size = 0;
  return taken;
}

// Sends the whole characters of the first kConsoleChunk bytes of `text`. A
// text that is nothing but the start of one character is held back instead.
// Returns the bytes taken from `text`.
Result<std::size_t> send_chunk(win::HANDLE console, HeldBytes& held, std::string_view text) {
  const std::string_view chunk = text.substr(0, kConsoleChunk);
  const std::size_t whole = whole_characters_end(chunk);
  if (whole > 0) return write_console_utf8(console, chunk.substr(0, whole));
  std::memcpy(held.bytes, chunk.data(), chunk.size());
  held.size = chunk.size();
  return chunk.size();
}

// One console write. Returns the bytes taken from `text` (never none, as the
// caller counts a write that takes nothing as a failure), held ones included.
Result<std::size_t> write_console(win::HANDLE console, HeldBytes& held, std::string_view text) {
  if (held.size > 0) {
    const Result<std::size_t> taken = send_held(console, held, text);
    // A held start that `text` did not continue went out alone: the text
    // itself follows in this same write.
    if (!taken || *taken > 0 || held.size > 0) return taken;
  }
  return send_chunk(console, held, text);
}

Result<std::size_t> write_file(win::HANDLE file, std::string_view text) {
  win::IO_STATUS_BLOCK io{};
  const auto length = static_cast<win::ULONG>(text.size() > 0xFFFFFFFFu ? 0xFFFFFFFFu : text.size());
  win::NTSTATUS status = win::NtWriteFile(file, &io, text.data(), length);
  if (status == win::STATUS_PENDING) {
    win::WaitForSingleObject(file, win::INFINITE);
    status = io.Status;
  }
  if (status < 0) return Error::os(win::RtlNtStatusToDosError(status));
  return static_cast<std::size_t>(io.Information);
}

// Writes all of `text` to a standard stream, counting in `done` the bytes
// that went out. A missing stream, or one whose handle Windows calls
// invalid, takes everything silently.
Status write_all(win::DWORD which, HeldBytes& held, std::string_view text, std::size_t& done) {
  done = 0;
  while (done < text.size()) {
    const std::string_view rest = text.substr(done);
    const win::HANDLE handle = win::GetStdHandle(which);
    if (handle == nullptr || handle == win::INVALID_HANDLE_VALUE) break;
    win::DWORD mode = 0;
    const Result<std::size_t> written =
        win::GetConsoleMode(handle, &mode) ? write_console(handle, held, rest) : write_file(handle, rest);
    if (!written) {
      if (written.error().has_code(win::ERROR_INVALID_HANDLE)) break;
      return written.error();
    }
    if (*written == 0) return write_zero();
    done += *written < rest.size() ? *written : rest.size();
  }
  done = text.size();
  return success();
}

Status write_all(win::DWORD which, HeldBytes& held, std::string_view text) {
  std::size_t done = 0;
  return write_all(which, held, text, done);
}

Status write_stdout_unbuffered(std::string_view text) { return write_all(win::STD_OUTPUT_HANDLE, g_held_stdout, text); }

// Writes the buffer out; what could not be written stays in it.
Status flush_buffer() {
  std::size_t done = 0;
  const std::string_view pending(g_stdout.data, g_stdout.size);
  const Status status = write_all(win::STD_OUTPUT_HANDLE, g_held_stdout, pending, done);
  std::memmove(g_stdout.data, g_stdout.data + done, g_stdout.size - done);
  g_stdout.size -= done;
  return status;
}

void append_to_buffer(std::string_view text) {
  std::memcpy(g_stdout.data + g_stdout.size, text.data(), text.size());
  g_stdout.size += text.size();
}

// Keeps text without a line feed for later, writing the buffer out first
// when it would not fit; text too large for the buffer goes out directly.
Status buffer_partial_line(std::string_view text) {
  if (g_stdout.size + text.size() > kStdoutBufferSize) {
    if (Status flushed = flush_buffer(); !flushed) return flushed;
  }
  if (text.size() >= kStdoutBufferSize) return write_stdout_unbuffered(text);
  append_to_buffer(text);
  return success();
}

Status write_stdout_buffered(std::string_view text) {
  const std::size_t last_line_feed = text.rfind('\n');
  if (last_line_feed == std::string_view::npos) return buffer_partial_line(text);
  const std::string_view lines = text.substr(0, last_line_feed + 1);
  if (g_stdout.size + lines.size() <= kStdoutBufferSize) {
    // The common case: the buffered start of the line and the line go out
    // in one write.
    append_to_buffer(lines);
    if (Status flushed = flush_buffer(); !flushed) return flushed;
  } else {
    if (Status flushed = flush_buffer(); !flushed) return flushed;
    if (Status written = write_stdout_unbuffered(lines); !written) return written;
  }
  return buffer_partial_line(text.substr(last_line_feed + 1));
}

[[noreturn]] void printing_failed(std::string_view stream, const Error& error) {
  std::string message = "failed printing to ";
  message += stream;
  message += ": ";
  message += render_display(error);
  fatal_stop(message);
}

}  // namespace

void write_stdout(std::string_view text) {
  const Status status = g_stdout.unbuffered ? write_stdout_unbuffered(text) : write_stdout_buffered(text);
  if (!status) printing_failed("stdout", status.error());
}

void write_stderr(std::string_view text) {
  const Status status = write_all(win::STD_ERROR_HANDLE, g_held_stderr, text);
  if (!status) printing_failed("stderr", status.error());
}

void flush_stdout_ignoring_errors() {
  if (!flush_buffer()) g_stdout.size = 0;
}

void make_stdout_unbuffered() { g_stdout.unbuffered = true; }

void write_stderr_ignoring_errors(std::string_view text) {
  (void)write_all(win::STD_ERROR_HANDLE, g_held_stderr, text);
}

void exit_process(std::uint32_t status) {
  flush_stdout_ignoring_errors();
  win::ExitProcess(status);
}

void reset_streams() {
  g_held_stdout = HeldBytes{};
  g_held_stderr = HeldBytes{};
  g_stdout = StdoutBuffer{};
}
