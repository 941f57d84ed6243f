#include "client/watch/watch_view.h"

#include "client/watch/watch.h"
#include "core/text.h"

using namespace win;

namespace {

std::u16string ascii(std::string_view text) { return std::u16string(text.begin(), text.end()); }

std::u16string one_line(std::u16string_view name) {
  std::u16string text(name);
  for (char16_t& c : text) {
    if (c < 0x20 || c == 0x7F) c = u'?';
  }
  return text;
}

// "\"A\" (pid 1), \"B\" (pid 2)".
std::u16string holder_names(const std::vector<Holder>& holders) {
  std::u16string text;
  for (std::size_t i = 0; i < holders.size(); ++i) {
    if (i > 0) text += u", ";
    text += u"\"" + one_line(holders[i].name) + u"\" (pid " + ascii(std::to_string(holders[i].pid)) + u")";
  }
  return text;
}

}  // namespace

std::u16string window_title(std::u16string_view title) { return u"Updating " + std::u16string(title); }

std::u16string holders_prompt(const std::vector<Holder>& holders) {
  if (holders.empty()) return {};
  return u"Close " + holder_names(holders) + u" to go on";
}

std::u16string waiting_text(std::u16string_view file) { return u"Waiting for " + std::u16string(file); }

std::u16string progress_text(std::size_t replaced, std::size_t staged) {
  return ascii(std::to_string(replaced) + " of " + std::to_string(staged) + (staged == 1 ? " file" : " files") +
               " replaced");
}

namespace {

// The system's words for a code, as a clause: without their full stop.
std::u16string clause(std::string_view words) {
  while (!words.empty() && (words.back() == '.' || words.back() == ' ')) words.remove_suffix(1);
  return to_utf16(words);
}

// A file held by another process: a sharing or lock violation, or a denied
// rename (as Windows gives for a target open elsewhere) of a file that
// another process holds.
bool in_use(const UpdateEnd& end) {
  return end.code == ERROR_SHARING_VIOLATION || end.code == ERROR_LOCK_VIOLATION ||
         (end.code == ERROR_ACCESS_DENIED && (end.held || !end.holders.empty()));
}

// Why the update stopped, as one sentence without its full stop.
std::u16string cause_of(const UpdateEnd& end) {
  const std::u16string file = one_line(end.file);
  if (in_use(end)) {
    std::u16string text = (file.empty() ? u"A file" : file) + u" is in use";
    if (!end.holders.empty()) text += u" by " + holder_names(end.holders);
    return text;
  }
  const std::u16string doing = u"Could not " + ascii(end.doing) + (file.empty() ? u"" : u" " + file);
  if (end.code != 0) return doing + u": " + clause(end.words);
  if (!end.status) return u"The update stopped";
  // A status of 0 from a run that was rolled back did not finish either.
  if (*end.status == 0 || *end.status == ERROR_OPERATION_ABORTED) return u"The updater stopped before it finished";
  return (file.empty() ? u"The updater stopped" : u"The updater stopped at " + file) + u" with exit status " +
         ascii(render_exit_status(*end.status));
}

}  // namespace

EndShown end_shown(const UpdateEnd& end, std::size_t replaced) {
  if (!end.rolled_back) {
    return {u"Update not finished", cause_of(end) + u". It goes on at the next start.", replaced};
  }
  constexpr std::u16string_view kBack = u"The old version is back.";
  switch (end.cause) {
    case UpdateEnd::Cause::cancelled:
      return {u"Update cancelled", std::u16string(kBack), 0};
    case UpdateEnd::Cause::timed_out:
      return {u"Update stopped",
              u"Gave up after " + ascii(std::to_string(end.give_up_after_seconds)) + u" s. " + std::u16string(kBack),
              0};
    case UpdateEnd::Cause::failed:
      break;
  }
  return {u"Update failed", cause_of(end) + u". " + std::u16string(kBack), 0};
}
