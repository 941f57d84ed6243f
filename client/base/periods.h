// Every period of the kit, in milliseconds: how long it waits, how often it
// looks and how long it retries, each in one place. The guide's table of
// periods (docs/authors.md, "Periods") gives them to authors under the same
// names, and the C header and the guide name them there instead of
// restating them; the test command compares that table with this one.
#pragma once

#include "core/platform.h"

namespace periods {

// A rename or delete of the watched update's files (and the open of a
// target to copy it) that another process holds up (a scanner, an indexer,
// an application still closing) is tried again after "held pause", for at
// most "held retry".
inline constexpr win::DWORD kHeldPauseMs = 100;
inline constexpr win::DWORD kHeldRetryMs = 60'000;
// The new updater's rename over the old one, which something may still
// hold as the old updater ends.
inline constexpr win::DWORD kNewUpdaterRetryMs = 10'000;

// How often the watcher looks at the updater and its log.
inline constexpr win::DWORD kWatchPollMs = 200;
// How long the log may stay silent before the watcher writes "still
// waiting for {target}".
inline constexpr win::DWORD kStillWaitingMs = 10'000;
// How long the updater may stay on one file before the window says that it
// waits for it, and how often the window then asks who holds it.
inline constexpr win::DWORD kWaitingShownMs = 1'000;
inline constexpr win::DWORD kAskHoldersMs = 2'000;
// At the time limit, how long an updater that has installed every staged
// file (it is starting the application) may take to end by itself.
inline constexpr win::DWORD kFinishingMs = 5'000;
// How long the watcher waits for an updater that it ended to be gone.
inline constexpr win::DWORD kEndedUpdaterMs = 30'000;
// How long a watched hand-over that gives up waits for the updater it
// started and ended.
inline constexpr win::DWORD kHandOverEndMs = 10'000;
// How long a watcher waits for an updater left running by a stopped
// watcher before it finishes that update, looking every "earlier updater
// pause".
inline constexpr win::DWORD kEarlierUpdaterPauseMs = 1'000;
inline constexpr win::DWORD kEarlierUpdaterMs = 300'000;

// How long update_recover, called by the new version while its watched
// update settles, waits for the settle, looking every "settle pause".
inline constexpr win::DWORD kSettlePauseMs = 10;
inline constexpr win::DWORD kSettleMs = 30'000;

// How long update_cancel_prepared waits for the prepared update's watcher
// to undo it, looking every "undone pause".
inline constexpr win::DWORD kUndonePauseMs = 10;
inline constexpr win::DWORD kUndoneMs = 30'000;

// The window shows once "window after first file" has passed since the
// updater announced its first file without its end, or once the watcher
// has taken "window after start" without the updater getting that far;
// after a failure it shows how the update ended for "window outcome".
inline constexpr win::DWORD kWindowAfterFirstFileMs = 1'000;
inline constexpr win::DWORD kWindowAfterStartMs = 10'000;
inline constexpr win::DWORD kWindowOutcomeMs = 5'000;

// A download: how long resolving the server's name, connecting and sending
// a request may take ("fetch connect"), how long the server may stay silent
// while a response is read ("fetch receive"), and the pause before the
// first retry of a broken or silent download, doubled at each retry after
// it ("fetch retry pause").
inline constexpr win::DWORD kFetchConnectMs = 15'000;
inline constexpr win::DWORD kFetchReceiveMs = 30'000;
inline constexpr win::DWORD kFetchRetryPauseMs = 1'000;

// How many tries a period of retries at a pause gives.
constexpr int tries(win::DWORD period, win::DWORD pause) { return static_cast<int>(period / pause); }

}  // namespace periods
