#include "update/streams.h"

#include <cstddef>
#include <cstring>
#include <string>

#include "update/errors.h"
#include "update/fatal.h"
#include "update/platform.h"
#include "update/text.h"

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

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Where an incomplete sequence at the end of the text starts, or the size of
// the text when it ends on a whole character.
std::size_t incomplete_tail_start(std::string_view text) {
  std::size_t pos = text.size();
  std::size_t continuations = 0;
  while (pos > 0 && continuations < 3 && is_continuation(text[pos - 1])) {
    --pos;
    ++continuations;
  }
  if (pos == 0) return text.size();
  const std::size_t needed = utf8_sequence_length(text[pos - 1]);
  if (needed > continuations + 1) return pos - 1;
  return text.size();
}

// The UTF-8 bytes that the first `units` UTF-16 units came from.
std::size_t utf8_bytes_of(const char16_t* units, std::size_t count) {
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char16_t u = units[i];
    if (u < 0x80) {
      bytes += 1;
    } else if (u < 0x800) {
      bytes += 2;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      bytes += 1;  // the high half already counted 3 of the pair's 4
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
  std::size_t bytes = utf8_bytes_of(units, written);
  const char16_t next = units[written];
  if (next >= 0xDC00 && next <= 0xDFFF) {
    // The console split a surrogate pair: finish the pair now, or the low
    // half would be lost with the bytes already counted as written.
    win::DWORD rest = 0;
    if (!win::WriteConsoleW(console, &units[written], 1, &rest)) return Error::os(win::GetLastError());
    bytes += 1;
  }
  return bytes;
}

// One console write of at most kConsoleChunk bytes. Returns the bytes taken
// from `text`, including ones held back for the next write.
Result<std::size_t> write_console(win::HANDLE console, HeldBytes& held, std::string_view text) {
  std::size_t taken = 0;
  if (held.size > 0) {
    const std::size_t needed = utf8_sequence_length(held.bytes[0]);
    while (held.size < needed && taken < text.size() && is_continuation(text[taken])) {
      held.bytes[held.size++] = text[taken++];
    }
    if (held.size < needed && taken == text.size()) return taken;
    // Complete now, or broken by a byte that cannot continue it: either way
    // it goes out (a broken one as U+FFFD).
    const Result<std::size_t> sent = write_console_utf8(console, std::string_view(held.bytes, held.size));
    if (!sent) return sent.error();
    held.size = 0;
    if (taken > 0) return taken;
  }
  std::string_view chunk = text.substr(0, kConsoleChunk);
  const std::size_t whole = incomplete_tail_start(chunk);
  if (whole == 0) {
    // The text is nothing but the start of one character.
    std::memcpy(held.bytes, chunk.data(), chunk.size());
    held.size = chunk.size();
    return chunk.size();
  }
  return write_console_utf8(console, chunk.substr(0, whole));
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

Status write_stdout_raw(std::string_view text) { return write_all(win::STD_OUTPUT_HANDLE, g_held_stdout, text); }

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
  if (text.size() >= kStdoutBufferSize) return write_stdout_raw(text);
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
    if (Status written = write_stdout_raw(lines); !written) return written;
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
  const Status status = g_stdout.unbuffered ? write_stdout_raw(text) : write_stdout_buffered(text);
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
