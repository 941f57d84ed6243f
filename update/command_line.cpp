#include "update/command_line.h"

#include "core/errors.h"
#include "update/fatal.h"
#include "core/text.h"

namespace {

bool is_blank(char16_t c) { return c == u' ' || c == u'\t'; }

// An element as UTF-8 is a required result: one that is not valid Unicode
// stops the run, and the stop names this place.
void require_unicode(const std::u16string& element) {
  if (!to_utf8_strict(element)) fatal_stop("required result was an error: " + quote_wide(element));
}

}  // namespace

std::vector<std::u16string> split_command_line(const char16_t* line, const Path& executable) {
  if (line == nullptr || *line == u'\0') return {executable};
  std::vector<std::u16string> args;

  // The program name: quotation marks toggle quoting and are dropped; every
  // other unit, backslashes included, is taken as it is.
  const char16_t* p = line;
  std::u16string name;
  bool quoted = false;
  for (; *p != u'\0'; ++p) {
    if (*p == u'"') {
      quoted = !quoted;
    } else if (is_blank(*p) && !quoted) {
      break;
    } else {
      name += *p;
    }
  }
  args.push_back(std::move(name));
  while (is_blank(*p)) ++p;

  std::u16string current;
  quoted = false;
  while (*p != u'\0') {
    if (is_blank(*p) && !quoted) {
      args.push_back(std::move(current));
      current.clear();
      while (is_blank(*p)) ++p;
    } else if (*p == u'\\') {
      std::size_t run = 0;
      while (*p == u'\\') ++run, ++p;
      if (*p == u'"') {
        current.append(run / 2, u'\\');
        if (run % 2 == 1) current += *p++;
      } else {
        current.append(run, u'\\');
      }
    } else if (*p == u'"') {
      ++p;
      if (!quoted) {
        quoted = true;
      } else if (*p == u'"') {
        current += u'"';
        ++p;
      } else if (*p == u'\0') {
        break;  // ends still in quotes
      } else {
        quoted = false;
      }
    } else {
      current += *p++;
    }
  }
  if (!current.empty() || quoted) args.push_back(std::move(current));
  return args;
}

std::optional<std::u16string> take_argument(const std::vector<std::u16string>& args) {
  require_unicode(args[0]);
  if (args.size() < 2) return std::nullopt;
  require_unicode(args[1]);
  return args[1];
}
