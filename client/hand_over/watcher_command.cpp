#include "client/hand_over/watcher_command.h"

#include <utility>
#include <vector>

#include "client/base/arguments.h"
#include "client/hand_over/process.h"
#include "core/text.h"

namespace {

constexpr std::u16string_view kWatch = u" watch ";
constexpr std::u16string_view kGiveUpAfter = u" --give-up-after ";
constexpr std::u16string_view kWindow = u" --window ";
constexpr std::u16string_view kNone = u"none";
constexpr std::u16string_view kAfter = u" --after ";
constexpr std::u16string_view kUpdater = u" --updater ";
constexpr std::u16string_view kPrepared = u" --prepared ";

Path decimal(std::uint64_t value) { return to_utf16(std::to_string(value)); }
Path decimal(win::HANDLE handle) { return decimal(std::uint64_t{reinterpret_cast<std::uintptr_t>(handle)}); }

// A number in decimal digits alone, no greater than `max`.
std::optional<std::uint64_t> decimal_argument(std::u16string_view text, std::uint64_t max) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (const char16_t c : text) {
    if (c < u'0' || c > u'9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - u'0');
  }
  if (value > max) return std::nullopt;
  return value;
}

std::optional<win::HANDLE> handle_argument(std::u16string_view text) {
  const auto value = decimal_argument(text, UINTPTR_MAX);
  if (!value || *value == 0) return std::nullopt;
  return reinterpret_cast<win::HANDLE>(static_cast<std::uintptr_t>(*value));
}

// Handles separated by commas, then where the log ended: false for any
// other form.
template <std::size_t N>
bool read_handles(std::u16string_view text, win::HANDLE* const (&handles)[N], std::int64_t& log_at) {
  std::vector<std::u16string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t comma = text.find(u',', start);
    parts.push_back(text.substr(start, comma == std::u16string_view::npos ? std::u16string_view::npos : comma - start));
    if (comma == std::u16string_view::npos) break;
    start = comma + 1;
  }
  if (parts.size() != N + 1) return false;
  for (std::size_t i = 0; i < N; ++i) {
    const auto value = handle_argument(parts[i]);
    if (!value) return false;
    *handles[i] = *value;
  }
  const auto at = decimal_argument(parts[N], INT64_MAX);
  if (!at) return false;
  log_at = static_cast<std::int64_t>(*at);
  return true;
}

std::optional<UpdaterHandOff> hand_off_argument(std::u16string_view text) {
  UpdaterHandOff hand_off;
  win::HANDLE* const handles[] = {&hand_off.lock, &hand_off.held, &hand_off.job, &hand_off.updater};
  if (!read_handles(text, handles, hand_off.log_at)) return std::nullopt;
  return hand_off;
}

std::optional<PreparedHandOff> prepared_argument(std::u16string_view text) {
  PreparedHandOff p;
  win::HANDLE* const handles[] = {&p.lock, &p.job, &p.updater, &p.thread, &p.preparer, &p.ready, &p.go, &p.cancel};
  if (!read_handles(text, handles, p.log_at)) return std::nullopt;
  return p;
}

}  // namespace

Result<Path> window_title_argument(const char16_t* title) {
  auto checked = text_argument(title);
  if (!checked.ok()) return checked.error();
  return Path(*checked);
}

Path watcher_command_line(const Path& program, const WatcherCall& call) {
  Path line =
      quote_argument(program) + Path(kWatch) + quote_argument(call.install_dir) + u" " + quote_argument(call.app_name);
  if (const std::uint32_t seconds = call.request.give_up_after_seconds; seconds != kDefaultGiveUpSeconds) {
    line += Path(kGiveUpAfter) + (seconds == kNoTimeLimit ? Path(kNone) : decimal(std::uint64_t{seconds}));
  }
  if (call.request.window_title) line += Path(kWindow) + quote_argument(*call.request.window_title);
  if (call.caller != nullptr) line += Path(kAfter) + decimal(call.caller);
  if (const auto& h = call.hand_off) {
    line += Path(kUpdater) + decimal(h->lock) + u"," + decimal(h->held) + u"," + decimal(h->job) + u"," +
            decimal(h->updater) + u"," + decimal(static_cast<std::uint64_t>(h->log_at));
  }
  if (const auto& p = call.prepared) {
    line += Path(kPrepared);
    for (const win::HANDLE h : {p->lock, p->job, p->updater, p->thread, p->preparer, p->ready, p->go, p->cancel}) {
      line += decimal(h) + u",";
    }
    line += decimal(static_cast<std::uint64_t>(p->log_at));
  }
  return line;
}

std::optional<WatchRequest> read_watch_request(const WatcherOptionValues& values) {
  WatchRequest request;
  if (values.give_up_after != nullptr && *values.give_up_after == kNone) {
    request.give_up_after_seconds = kNoTimeLimit;
  } else if (values.give_up_after != nullptr) {
    const auto seconds = decimal_argument(*values.give_up_after, UINT32_MAX);
    if (!seconds) return std::nullopt;
    if (*seconds != 0) request.give_up_after_seconds = static_cast<std::uint32_t>(*seconds);
  }
  if (values.window != nullptr) {
    auto title = window_title_argument(values.window->c_str());
    if (!title.ok()) return std::nullopt;
    request.window_title = std::move(title.value());
  }
  return request;
}

std::optional<WatcherCall> read_watcher_call(std::u16string_view install_dir, std::u16string_view app_name,
                                             const WatcherOptionValues& values) {
  auto request = read_watch_request(values);
  if (!request) return std::nullopt;
  WatcherCall call{Path(install_dir), Path(app_name), std::move(*request), nullptr, std::nullopt, std::nullopt};
  if (values.after != nullptr) {
    const auto caller = handle_argument(*values.after);
    if (!caller) return std::nullopt;
    call.caller = *caller;
  }
  if (values.updater != nullptr) {
    call.hand_off = hand_off_argument(*values.updater);
    if (!call.hand_off) return std::nullopt;
  }
  if (values.prepared != nullptr) {
    call.prepared = prepared_argument(*values.prepared);
    if (!call.prepared || call.hand_off || call.caller != nullptr) return std::nullopt;
  }
  return call;
}
