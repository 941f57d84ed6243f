// The C interface of client/api/update_client.h over the kit's functions: the
// strings handed through as UTF-16, and no C++ exception let out
// (client/base/boundary.h: an exhausted memory becomes ERROR_NOT_ENOUGH_MEMORY,
// any other exception ERROR_INTERNAL_ERROR).
//
// client/api/kit.h (and with it core/platform.h) comes before the C header,
// whose <windows.h> would otherwise define macros of the platform layer's
// names.
#include "client/api/kit.h"
#include "client/base/periods.h"

namespace {
// Before <windows.h>, which makes the name a macro.
constexpr win::DWORD kInvalidParameter = win::ERROR_INVALID_PARAMETER;
constexpr win::DWORD kFetchPauseMs = periods::kFetchRetryPauseMs;
}  // namespace

#include <algorithm>
#include <cstddef>
#include <iterator>

#include "client/base/boundary.h"
#include "client/api/update_client.h"

// utf16 and copy_path reinterpret strings in place instead of converting them, which needs both
// types to have the same width; a compiler with a 32-bit wchar_t stops here.
static_assert(sizeof(wchar_t) == sizeof(char16_t), "UTF-16 wchar_t");
// The caller's `size` is handed to the kit as it is, so a given size must cover the same members
// in the C structure and in the kit's own. These three checks stop the build when only one of the
// two is changed.
static_assert(offsetof(struct update_watch_options, give_up_after_seconds) ==
              offsetof(kit::WatchOptions, give_up_after_seconds));
// The first version ended where window_title now begins: two uint32_t members, 8 bytes.
static_assert(offsetof(struct update_watch_options, window_title) == kit::kWatchOptionsFirstSize);
static_assert(sizeof(struct update_watch_options) == sizeof(kit::WatchOptions));

namespace {

// Casts without copying: the text stays the caller's, and a null stays null for the kit's own
// argument checks to meet.
const char16_t* utf16(const wchar_t* text) { return reinterpret_cast<const char16_t*>(text); }

// The outcome as the first version of the header laid it out: the path
// inline, the whole path's length not given.
struct first_update_outcome {
  uint32_t size;
  uint32_t result;
  uint32_t recovered;
  uint32_t has_status;
  uint32_t status;
  uint32_t error_code;
  uint32_t put_back;
  wchar_t path[32768];
};
// Seven uint32_t members (28 bytes) and 32,768 units of 2 bytes (65,536) make 65,564. outcome_into
// knows a caller of the first version by exactly this size, so the layout must not change.
static_assert(sizeof(first_update_outcome) == 65564);
// Up to put_back the two layouts agree, which lets outcome_into write those members through the
// current type for either caller.
static_assert(offsetof(struct update_outcome, put_back) == offsetof(first_update_outcome, put_back));

// Copies as much of `path` as fits in `size` units, NUL included.
void copy_path(const std::u16string& path, wchar_t* buffer, std::size_t size) {
  // Without room for even the NUL nothing is written; a size of 0 would also make `size - 1` below
  // wrap round to a huge count.
  if (buffer == nullptr || size == 0) return;
  // A path of 10 units into a buffer of 8 gives 7 units and the NUL at index 7.
  const std::size_t units = std::min(path.size(), size - 1);
  std::copy_n(reinterpret_cast<const wchar_t*>(path.data()), units, buffer);
  buffer[units] = L'\0';
}

// The offset just past the whole pointer: 16 in a 64-bit build (8 + 8). A size that covers only
// part of window_title, such as 12, leaves it unread.
constexpr std::size_t kWatchOptionsTitleEnd =
    offsetof(struct update_watch_options, window_title) + sizeof(update_watch_options::window_title);

// The caller's options as long as their size says: the members past it
// are not read (null: the defaults, which the caller passes on as null).
kit::WatchOptions watch_options(const struct update_watch_options* options) {
  kit::WatchOptions copy;
  if (options == nullptr) return copy;
  // Passed on even when it is below 8: nothing is refused here, and the kit sees the size the
  // caller really gave.
  copy.size = options->size;
  if (options->size >= kit::kWatchOptionsFirstSize) copy.give_up_after_seconds = options->give_up_after_seconds;
  if (options->size >= kWatchOptionsTitleEnd) copy.window_title = utf16(options->window_title);
  return copy;
}

// The outcome that `read` gives (update_last_outcome's or
// update_take_outcome's) into the caller's structure, as long as its size
// says.
win::DWORD outcome_into(const wchar_t* install_dir, struct update_outcome* outcome,
                        win::DWORD (*read)(const char16_t*, kit::LastOutcome*)) {
  if (outcome == nullptr) return kInvalidParameter;
  // Only the exact size means the old layout; other sizes are taken as the current structure, and
  // larger ones are accepted because members may be added at its end.
  const bool first = outcome->size == sizeof(first_update_outcome);
  // The old structure is larger than the current one, so this test alone would let it through and
  // the start of its inline path would be read as path_length and the `path` pointer. Hence
  // `first` is settled before.
  if (!first && outcome->size < sizeof(struct update_outcome)) return kInvalidParameter;
  if (!first && outcome->path == nullptr && outcome->path_size != 0) return kInvalidParameter;
  // Read into a local first, so that a failing code leaves the caller's structure as it was.
  kit::LastOutcome last;
  const win::DWORD code = read(utf16(install_dir), &last);
  if (code != 0) return code;
  outcome->result = last.result;
  outcome->recovered = last.recovered;
  outcome->has_status = last.has_status;
  outcome->status = last.status;
  outcome->error_code = last.error_code;
  outcome->put_back = last.put_back;
  if (first) {
    // Here the path begins right after put_back, where the current layout has path_length;
    // returning from this branch keeps the writes below off the inline text.
    auto* old = reinterpret_cast<first_update_outcome*>(outcome);
    copy_path(last.path, old->path, std::size(old->path));
    return 0;
  }
  // The full length, even when the copy is cut: a path of 40 units with a path_size of 16 gives
  // path_length 40 and 15 units with a NUL. A path_length not below path_size tells the caller
  // that its buffer was too small.
  outcome->path_length = static_cast<uint32_t>(last.path.size());
  copy_path(last.path, outcome->path, outcome->path_size);
  return 0;
}

}  // namespace

extern "C" {

DWORD update_stage_begin(const wchar_t* install_dir, const wchar_t* target, update_stage** stage) {
  return guarded([&] { return kit::stage_begin(utf16(install_dir), utf16(target), stage); });
}

DWORD update_stage_begin_unhashed(const wchar_t* install_dir, const wchar_t* target, update_stage** stage) {
  return guarded([&] { return kit::stage_begin_unhashed(utf16(install_dir), utf16(target), stage); });
}

DWORD update_stage_write(update_stage* stage, const void* data, size_t size) {
  return guarded([&] { return kit::stage_write(stage, data, size); });
}

DWORD update_stage_commit(update_stage* stage, const unsigned char* expected_sha256) {
  return guarded([&] { return kit::stage_commit(stage, expected_sha256); });
}

void update_stage_abort(update_stage* stage) {
  // The function returns nothing, so the code that guarded makes of an exception is dropped here.
  guarded([&] {
    kit::stage_abort(stage);
    return win::DWORD{0};
  });
}

DWORD update_stage_file(const wchar_t* install_dir, const wchar_t* target, const wchar_t* source,
                        const unsigned char* expected_sha256) {
  return guarded([&] { return kit::stage_file(utf16(install_dir), utf16(target), utf16(source), expected_sha256); });
}

DWORD update_stage_updater(const wchar_t* install_dir, const wchar_t* source, const unsigned char* expected_sha256) {
  return guarded([&] { return kit::stage_updater(utf16(install_dir), utf16(source), expected_sha256); });
}

DWORD update_sha256_from_hex(const wchar_t* hex, unsigned char digest[32]) {
  return guarded([&] { return kit::sha256_from_hex(utf16(hex), digest); });
}

DWORD update_discard_staged(const wchar_t* install_dir, DWORD* removed) {
  return guarded([&] {
    // The kit gets a valid counter even when the caller passes NULL for `removed`.
    win::DWORD count = 0;
    const win::DWORD code = kit::discard_staged(utf16(install_dir), &count);
    // Set before the code is looked at, since files may have been deleted although the call
    // failed.
    if (removed != nullptr) *removed = count;
    return code;
  });
}

DWORD update_hand_over(const wchar_t* install_dir, const wchar_t* app_name, const wchar_t* log_path) {
  return guarded([&] { return kit::hand_over(utf16(install_dir), utf16(app_name), utf16(log_path)); });
}

DWORD update_check_staged(const wchar_t* install_dir, const wchar_t* app_name, wchar_t* problem, size_t problem_size) {
  return guarded([&] {
    return kit::check_staged(utf16(install_dir), utf16(app_name), reinterpret_cast<char16_t*>(problem), problem_size);
  });
}

DWORD update_hand_over_watched(const wchar_t* install_dir, const wchar_t* app_name, const wchar_t* log_path) {
  return guarded([&] { return kit::hand_over_watched(utf16(install_dir), utf16(app_name), utf16(log_path)); });
}

DWORD update_hand_over_watched_ex(const wchar_t* install_dir, const wchar_t* app_name, const wchar_t* log_path,
                                  const struct update_watch_options* options) {
  return guarded([&] {
    const kit::WatchOptions copy = watch_options(options);
    // `copy` lives until the call returns. A null from the caller goes on as null, not as a
    // pointer to the defaults.
    return kit::hand_over_watched_ex(utf16(install_dir), utf16(app_name), utf16(log_path),
                                     options != nullptr ? &copy : nullptr);
  });
}

DWORD update_prepare_watched(const wchar_t* install_dir, const wchar_t* app_name, const wchar_t* log_path,
                             const struct update_watch_options* options) {
  return guarded([&] {
    const kit::WatchOptions copy = watch_options(options);
    return kit::prepare_watched(utf16(install_dir), utf16(app_name), utf16(log_path),
                                options != nullptr ? &copy : nullptr);
  });
}

DWORD update_cancel_prepared(const wchar_t* install_dir) {
  return guarded([&] { return kit::cancel_prepared(utf16(install_dir)); });
}

DWORD update_stage_new_file(const wchar_t* install_dir, const wchar_t* target, const wchar_t* source,
                            const unsigned char* expected_sha256) {
  return guarded(
      [&] { return kit::stage_new_file(utf16(install_dir), utf16(target), utf16(source), expected_sha256); });
}

DWORD update_stage_removal(const wchar_t* install_dir, const wchar_t* target) {
  return guarded([&] { return kit::stage_removal(utf16(install_dir), utf16(target)); });
}

DWORD update_recover(const wchar_t* install_dir, const wchar_t* app_name, const wchar_t* log_path) {
  return guarded([&] { return kit::recover_update(utf16(install_dir), utf16(app_name), utf16(log_path)); });
}

DWORD update_last_outcome(const wchar_t* install_dir, struct update_outcome* outcome) {
  return guarded([&] { return outcome_into(install_dir, outcome, kit::last_outcome); });
}

DWORD update_take_outcome(const wchar_t* install_dir, struct update_outcome* outcome) {
  // Fills the structure as update_last_outcome does; only the reader differs. Arguments that
  // outcome_into refuses return before the reader runs, so they cannot use up the outcome.
  return guarded([&] { return outcome_into(install_dir, outcome, kit::take_outcome); });
}

DWORD update_fetch(const wchar_t* install_dir, const wchar_t* feed_url, const wchar_t* public_key,
                   const struct update_fetch_options* options, struct update_fetch_result* result) {
  return guarded([&]() -> DWORD {
    // `size` is read only after the null test, and `result` is left untouched by each of these
    // early refusals.
    if (result == nullptr || result->size < sizeof(struct update_fetch_result)) return kInvalidParameter;
    if (options != nullptr && options->size < sizeof(struct update_fetch_options)) return kInvalidParameter;
    if (feed_url == nullptr || public_key == nullptr) return kInvalidParameter;
    FetchRequest request = default_fetch_request();
    request.retry_pause_ms = kFetchPauseMs;
    request.feed_url = utf16(feed_url);
    for (const wchar_t* c = public_key; *c != L'\0'; ++c) {
      // Without this test the cast would drop the high bits and turn another character into a
      // valid one: U+0141 would become 0x41, "A".
      if (*c > 0x7F) return kInvalidParameter;
      request.public_key += static_cast<char>(*c);
    }
    // Holds the caller's pointer, which may be null here; the lambda is put into the request only
    // when options->progress is set, so it never runs without one.
    auto progress = [options](std::uint64_t done, std::uint64_t total) {
      options->progress(options->context, done, total);
    };
    auto cancelled = [options] {
      // Either signal is enough. The wait has a timeout of 0, so it only polls the event, and a
      // wait that fails counts as not cancelled.
      return (options->cancel != nullptr && *options->cancel != 0) ||
             (options->cancel_event != nullptr && WaitForSingleObject(options->cancel_event, 0) == WAIT_OBJECT_0);
    };
    // Without options, or for a null channel or installed_version, the values of
    // default_fetch_request stay.
    if (options != nullptr) {
      if (options->channel != nullptr) request.channel = utf16(options->channel);
      if (options->installed_version != nullptr) request.installed_version = options->installed_version;
      request.allow_downgrade = options->allow_downgrade != 0;
      if (options->progress != nullptr) request.progress = progress;
      if (options->cancel != nullptr || options->cancel_event != nullptr) request.cancelled = cancelled;
    }
    FetchOutcome outcome;
    const DWORD code = kit::fetch_update(utf16(install_dir), request, &outcome);
    // Saved because the next line clears the whole structure, the caller's `size` included.
    const uint32_t size = result->size;
    *result = {};
    result->size = size;
    result->up_to_date = outcome.up_to_date ? 1 : 0;
    // At most 63 characters of the version fit in version[64]; the NUL after them comes from the
    // clearing above.
    const std::size_t n = std::min(outcome.version.size(), sizeof result->version - 1);
    std::copy_n(outcome.version.data(), n, result->version);
    result->files_fetched = outcome.files_fetched;
    result->bytes_fetched = outcome.bytes_fetched;
    result->files_kept = outcome.files_kept;
    result->files_reused = outcome.files_reused;
    result->files_dropped = outcome.files_dropped;
    // The result has been filled whatever the code is, so a failed or cancelled fetch also reports
    // the counts its outcome holds.
    return code;
  });
}

}  // extern "C"
