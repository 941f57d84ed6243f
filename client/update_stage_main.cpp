// update-stage.exe: the staging kit's command (client/stage_command.h).
#include <string>
#include <vector>

#include "client/platform.h"
#include "client/stage_command.h"
#include "update/streams.h"

int wmain(int argc, wchar_t** argv) {
  // Whatever the program loads later comes from the system directory only,
  // never from beside its own file or from the current directory. (It
  // imports known DLLs only, which the system loads from there anyway.)
  win::SetDefaultDllDirectories(win::LOAD_LIBRARY_SEARCH_SYSTEM32);
  static_assert(sizeof(wchar_t) == sizeof(char16_t), "UTF-16 wchar_t");
  std::vector<std::u16string> arguments;
  for (int i = 1; i < argc; ++i) arguments.emplace_back(reinterpret_cast<const char16_t*>(argv[i]));
  const int status = run_stage_command(arguments);
  flush_stdout_ignoring_errors();
  return status;
}
