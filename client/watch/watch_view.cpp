#include "client/watch/watch_view.h"

#include "core/text.h"

namespace {

std::u16string ascii(std::string_view text) { return std::u16string(text.begin(), text.end()); }

std::u16string one_line(std::u16string_view name) {
  std::u16string text(name);
  for (char16_t& c : text) {
    if (c < 0x20 || c == 0x7F) c = u'?';
  }
  return text;
}

}  // namespace

std::u16string window_title(std::u16string_view title) { return u"Updating " + std::u16string(title); }

std::u16string holders_prompt(const std::vector<Holder>& holders) {
  if (holders.empty()) return {};
  std::u16string text = u"Close ";
  for (std::size_t i = 0; i < holders.size(); ++i) {
    if (i > 0) text += u", ";
    text += u"\"" + one_line(holders[i].name) + u"\" (pid " + ascii(std::to_string(holders[i].pid)) + u")";
  }
  return text + u" to go on";
}

std::u16string waiting_text(std::u16string_view file) { return u"Waiting for " + std::u16string(file); }

std::u16string progress_text(std::size_t replaced, std::size_t staged) {
  return ascii(std::to_string(replaced) + " of " + std::to_string(staged) + (staged == 1 ? " file" : " files") +
               " replaced");
}

std::u16string outcome_text(FailedEnd end, std::string_view code) {
  switch (end) {
    case FailedEnd::cancelled:
      return u"Update cancelled: the old version is back.";
    case FailedEnd::rolled_back:
      return ascii("Update failed (error " + std::string(code) + "): the old version is back.");
    case FailedEnd::unfinished:
      break;
  }
  return ascii("Update not finished (error " + std::string(code) + "): it goes on at the next start.");
}
