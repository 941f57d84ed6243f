// The hand-over's quoting of the application name (quote_argument): the
// updater's own splitting of its command line gives the name back
// unchanged, whatever it holds (a NUL cannot reach a command line).
#include <cstddef>
#include <cstdint>
#include <string>

#include "client/hand_over/hand_over.h"
#include "fuzz/fuzz_input.h"
#include "tests/host/fake_windows.h"
#include "update/command_line.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fake::reset();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  std::u16string argument = in.path_text();
  argument = argument.substr(0, argument.find(u'\0'));
  const std::u16string line = u"\"C:\\App\\update.exe\" " + quote_argument(argument);
  const auto split = split_command_line(line.c_str(), u"C:\\App\\update.exe");
  if (split.size() != 2 || split[1] != argument) std::fprintf(stderr, "argument: %s\n", fuzz::show(argument).c_str());
  FUZZ_CHECK(split.size() == 2);
  FUZZ_CHECK(split[1] == argument);
  fake::clear_log();
  return 0;
}
