// update-stage.exe: the staging kit's command (client/command/stage_command.h).
#include <string>
#include <vector>

#include "client/base/boundary.h"
#include "client/command/output.h"
#include "client/platform/platform.h"
#include "client/command/stage_command.h"

int wmain(int argc, wchar_t** argv) {
  // Whatever the program loads later comes from the system directory only,
  // never from beside its own file or from the current directory. (It
  // imports known DLLs only, which the system loads from there anyway.)
  win::SetDefaultDllDirectories(win::LOAD_LIBRARY_SEARCH_SYSTEM32);
  static_assert(sizeof(wchar_t) == sizeof(char16_t), "UTF-16 wchar_t");
  int status = 1;
  const win::DWORD code = guarded([&] {
    std::vector<std::u16string> arguments;
    for (int i = 1; i < argc; ++i) arguments.emplace_back(reinterpret_cast<const char16_t*>(argv[i]));
    status = run_stage_command(arguments);
    return win::DWORD{0};
  });
  // Lines that need no memory of their own.
  if (code == win::ERROR_NOT_ENOUGH_MEMORY) {
    write_text(StdStream::err, "update-stage: out of memory\n");
  } else if (code != 0) {
    write_text(StdStream::err, "update-stage: internal error\n");
  }
  return code == 0 ? status : 1;
}
