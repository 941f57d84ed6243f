#include "update/command_line.h"

#include "update/run.h"

namespace {

bool is_blank(char16_t c) { return c == u' ' || c == u'\t'; }

}  // namespace

std::vector<std::u16string> split_command_line(const char16_t* line) {
  std::vector<std::u16string> args;
  if (line == nullptr || *line == u'\0') {
    auto exe = executable_path();
    args.push_back(exe.ok() ? std::move(exe.value()) : std::u16string());
    return args;
  }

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
