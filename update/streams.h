// Standard output and standard error.
//
// Standard output is line-buffered in a process-wide 1024-byte buffer;
// standard error is unbuffered. Every write asks GetStdHandle anew, writes
// to a console as UTF-16 and to anything else as bytes. A missing handle
// swallows the text silently; any other failure is a fatal stop
// "failed printing to stdout: ..." (or stderr).
#pragma once

#include <cstdint>
#include <string_view>

void write_stdout(std::string_view text);
void write_stderr(std::string_view text);

// Writes the buffered part of standard output out now, ignoring failures.
void flush_stdout_ignoring_errors();

// From now on standard output is written straight through.
void make_stdout_unbuffered();

// Writes text to standard error, ignoring every failure: for the fatal-stop
// report. Returns nothing and never stops.
void write_stderr_ignoring_errors(std::string_view text);

// The exit operation: flushes standard output (failures ignored) and ends the
// process with ExitProcess.
[[noreturn]] void exit_process(std::uint32_t status);

// Forgets all buffered output and state: a fresh process, for tests.
void reset_streams();
