// The staging kit's checks of a target (update_stage_begin) on the
// in-memory Windows, over a small install tree with a link that leads out.
//
// Never crashes and leaves no handle open; every refusal is one of the
// codes the header documents and changes nothing; an accepted target is an
// existing file below the install directory reached through no link, and
// the one entry made is a temporary file of the kit beside it, which abort
// takes away again.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "client/api/kit.h"
#include "client/platform/platform.h"
#include "client/stage/target.h"
#include "fuzz/fuzz_input.h"
#include "tests/host/fake_windows.h"
#include "core/paths.h"

namespace {

using namespace win;

const fake::Tree kTree = {u"update.exe", u"mirn.exe",     u"bin\\core.dll",  u"bin\\sub\\x.dll",
                          u"data\\",     u"_new_old.dll", u"_new_dir\\y.dll"};

bool documented(DWORD code) {
  static constexpr DWORD codes[] = {ERROR_INVALID_PARAMETER,
                                    ERROR_FILENAME_EXCED_RANGE,
                                    ERROR_NO_UNICODE_TRANSLATION,
                                    ERROR_BAD_PATHNAME,
                                    ERROR_INVALID_NAME,
                                    ERROR_FILE_NOT_FOUND,
                                    ERROR_PATH_NOT_FOUND,
                                    ERROR_DIRECTORY_NOT_SUPPORTED,
                                    ERROR_REPARSE_POINT_ENCOUNTERED,
                                    ERROR_BUSY};
  return std::find(std::begin(codes), std::end(codes), code) != std::end(codes);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fake::reset();
  fake::make_tree(u"C:\\App", kTree);
  fake::make_file(u"C:\\Outside\\x.dll", "outside");
  fake::make_dir_link(u"C:\\App\\linked", u"C:\\Outside");
  fake::set_current_directory(u"C:\\App");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::u16string target = in.path_text();
  const fake::Tree before = fake::read_tree(u"C:\\");
  update_stage* stage = nullptr;
  const DWORD code = kit::stage_begin(u"C:\\App", target.c_str(), &stage);
  if (code != 0) {
    if (!documented(code)) std::fprintf(stderr, "code %u for %s\n", code, fuzz::show(target).c_str());
    FUZZ_CHECK(documented(code));
    FUZZ_CHECK(stage == nullptr);
    FUZZ_CHECK(fake::read_tree(u"C:\\") == before);
    FUZZ_CHECK(fake::open_handle_count() == 0);
    fake::clear_log();
    return 0;
  }
  FUZZ_CHECK(stage != nullptr);
  // The target as the kit read it (up to a NUL) names a file of the tree
  // (names compared as the tree's are: only ASCII letters differ in case).
  const std::u16string given(target.c_str());
  std::u16string relative = given;
  std::replace(relative.begin(), relative.end(), u'/', u'\\');
  FUZZ_CHECK(std::any_of(kTree.begin(), kTree.end(),
                         [&](const std::u16string& line) { return equal_ignoring_ascii_case(line, relative); }));
  // Exactly one entry more, a temporary file in the target's directory.
  const fake::Tree during = fake::read_tree(u"C:\\");
  FUZZ_CHECK(during.size() == before.size() + 1);
  const std::size_t cut = relative.find_last_of(u'\\');
  const std::u16string directory = u"C:\\App" + (cut == std::u16string::npos ? u"" : u"\\" + relative.substr(0, cut));
  int temporaries = 0;
  for (const std::u16string& name : fake::list(directory)) temporaries += is_temporary_name(name) ? 1 : 0;
  FUZZ_CHECK(temporaries == 1);
  kit::stage_abort(stage);
  FUZZ_CHECK(fake::read_tree(u"C:\\") == before);
  FUZZ_CHECK(fake::open_handle_count() == 0);
  fake::clear_log();
  return 0;
}
