// Starting a process as every hand-over does, for the updater, the
// watcher and the application alike: one inherited handle list, outside
// the caller's job where asked, no window.
#pragma once

#include <string_view>
#include <vector>

#include "core/handles.h"
#include "core/vocabulary.h"

// An argument as the Windows rules read it back: unchanged when it holds no
// space, tab, line feed, vertical tab or quotation mark and is not empty,
// otherwise in quotation marks with the backslashes before a quotation mark
// (or the closing one) doubled and the quotation marks escaped.
Path quote_argument(std::u16string_view argument);

// What to start: the updater, the watcher's copy of the command or the
// application.
struct ProcessStart {
  Path application;  // the program, in launch form
  Path command_line;
  Path current_directory;  // in launch form
  // Standard output and error (the log, opened for appending), given to the
  // child as an inheritable duplicate; null: no standard handles.
  win::HANDLE log = nullptr;
  // Started with CREATE_BREAKAWAY_FROM_JOB, outside the starting process's
  // job, so that the job's end (a kill-on-close job closed when the
  // application exits) does not end it.
  bool breakaway = false;
  // More handles of ours, inheritable already, that the child inherits
  // beside the log (which it needs): the caller's process, for a watcher
  // that waits for the caller's end; what a watcher takes over from the
  // hand-over that started the updater.
  std::vector<win::HANDLE> inherited;
  // Without any console (DETACHED_PROCESS) rather than with one that has no
  // window: under Wine a handle inherited by a process started with
  // CREATE_NO_WINDOW stays open in the system until the process ends,
  // whenever it closes it.
  bool detached = false;
  // A job that the process runs in from its first instruction on (it is
  // started suspended, added, then let go); null: none.
  win::HANDLE job = nullptr;
  // With a job: the process stays suspended, its first thread's handle
  // here, for the caller to let go (ResumeThread) when it will; null: it
  // is let go at once.
  UniqueHandle* suspended_thread = nullptr;
};

// Whether this process runs in a job: a hand-over then starts its process
// outside it. The error of IsProcessInJob when it fails.
Result<bool> in_job();

// Starts the process (the updater, the watcher or the application) without
// a console window, in its current directory, with the log (when there is
// one) as its only inherited handle and as its standard output and error,
// and no other standard handle. Returns its process handle. With
// `breakaway`, a job that lets no process leave it refuses the start with
// ERROR_ACCESS_DENIED, returned as ERROR_PROCESS_IN_JOB.
Result<UniqueHandle> start_process(const ProcessStart& start);
