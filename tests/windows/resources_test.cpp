// What update.exe carries besides its code: the version resource, the icon,
// the manifest, and an import table that names only system DLLs.
//
// The resources are read from the built file loaded as a data image (none of
// its code runs); the imports are read by walking the PE headers of the file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "tests/windows/harness.h"

namespace {

// ---------------------------------------------------------------------------
// Resources of a module loaded as a data file.

struct ModuleCloser {
  // The smart pointer runs this for a non-null handle alone, so a failed load is never passed to
  // FreeLibrary.
  void operator()(HMODULE module) const { FreeLibrary(module); }
};
using DataModule = std::unique_ptr<std::remove_pointer_t<HMODULE>, ModuleCloser>;

// Yields an empty pointer when the load fails. A handle loaded this way serves the resource
// functions; it is not one to call GetProcAddress on.
DataModule load_as_data(const std::wstring& path) {
  return DataModule(LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE));
}

// One resource: its name ("#1" for a numeric id) and language.
struct ResourceEntry {
  std::wstring name;
  WORD language = 0;
  bool operator==(const ResourceEntry&) const = default;
};

std::wstring resource_name(LPCWSTR name) {
  // An integer id arrives disguised as a pointer whose value fits in 16 bits, so this test has to
  // come before the name is read as a string. Id 1 becomes "#1".
  if (IS_INTRESOURCE(name)) return L"#" + std::to_wstring(reinterpret_cast<std::uintptr_t>(name));
  return name;
}

struct ResourceWalk {
  std::vector<ResourceEntry> entries;
};

// The last parameter carries the address of the caller's ResourceWalk through the C callback. The
// name is turned into an owned string, so the entry does not depend on a pointer that belongs to
// the enumeration. Returning TRUE asks for the next language.
BOOL CALLBACK on_resource_language(HMODULE, LPCWSTR, LPCWSTR name, WORD language, LONG_PTR walk) {
  reinterpret_cast<ResourceWalk*>(walk)->entries.push_back({resource_name(name), language});
  return TRUE;
}

// Runs an inner enumeration for each name, so a resource present in two languages gives two
// entries. Passing its result on means that a failed inner enumeration ends the outer one as well.
BOOL CALLBACK on_resource_name(HMODULE module, LPCWSTR type, LPWSTR name, LONG_PTR walk) {
  return EnumResourceLanguagesW(module, type, name, on_resource_language, walk);
}

// Every (name, language) of one resource type.
std::vector<ResourceEntry> resources_of_type(HMODULE module, LPCWSTR type) {
  ResourceWalk walk;
  // The result is not looked at: for a type the module does not have, the call fails and the list
  // stays empty. The tests notice that by checking the number of entries. A local walk is enough
  // because the callbacks run before this call returns.
  EnumResourceNamesW(module, type, on_resource_name, reinterpret_cast<LONG_PTR>(&walk));
  return walk.entries;
}

// The bytes of one resource, or nothing when it does not exist.
std::optional<std::string_view> resource_bytes(HMODULE module, LPCWSTR type, LPCWSTR name, WORD language) {
  HRSRC found = FindResourceExW(module, type, name, language);
  if (found == nullptr) return std::nullopt;
  HGLOBAL loaded = LoadResource(module, found);
  const void* data = loaded == nullptr ? nullptr : LockResource(loaded);
  if (data == nullptr) return std::nullopt;
  // The view points into the loaded module and copies nothing, so it must not be used after the
  // module is freed.
  return std::string_view(static_cast<const char*>(data), SizeofResource(module, found));
}

std::optional<std::string_view> resource_bytes(HMODULE module, LPCWSTR type, const ResourceEntry& entry) {
  // Undoes resource_name: "#1" loses its first character and is parsed back to id 1, while other
  // names are passed on as strings.
  if (entry.name.starts_with(L"#")) {
    const auto id = static_cast<WORD>(std::stoul(entry.name.substr(1)));
    return resource_bytes(module, type, MAKEINTRESOURCEW(id), entry.language);
  }
  return resource_bytes(module, type, entry.name.c_str(), entry.language);
}

// A little-endian value at `offset`; zero past the end.
template <class T>
T read_at(std::string_view bytes, std::size_t offset) {
  T value{};
  // Copying avoids a misaligned read, since the offsets come from file formats and can be
  // anything; T must therefore be trivially copyable. A value that straddles the end counts as
  // missing too: four bytes at offset 10 of a 12-byte view give zero.
  if (offset + sizeof(T) <= bytes.size()) std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}

std::uint32_t read_big_endian_32(std::string_view bytes, std::size_t offset) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4 && offset + i < bytes.size(); ++i) {
    // The bytes 00 00 01 00 give 256. Without the cast, a byte of 0x80 or more could be
    // sign-extended where char is signed and would set all the higher bits. Input that ends early
    // gives the number formed by the bytes that are there, not zero as in read_at.
    value = (value << 8) | static_cast<unsigned char>(bytes[offset + i]);
  }
  return value;
}

// Loads the updater afresh for each test and keeps it loaded until the fixture is destroyed, so
// views returned by resource_bytes stay good for the whole test body.
class ResourcesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    module_ = load_as_data(exe_);
    // A fatal failure in SetUp keeps the test body from running, so the bodies can use module()
    // without checking it for null.
    ASSERT_TRUE(module_) << "cannot load " << harness::utf8(exe_) << " as data, error " << GetLastError();
  }

  HMODULE module() const { return module_.get(); }

  const std::wstring exe_ = harness::updater_exe();

 private:
  DataModule module_;
};

// ---------------------------------------------------------------------------
// Version resource.

TEST_F(ResourcesTest, VersionResourceIsSingleAndNamesVersion0_20_0) {
  EXPECT_EQ(resources_of_type(module(), RT_VERSION).size(), 1u);

  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(exe_.c_str(), &ignored);
  ASSERT_NE(size, 0u) << "no version information, error " << GetLastError();
  // VerQueryValueW hands out pointers into this buffer, so it must stay alive and unchanged while
  // fixed, translation and value are in use.
  std::vector<char> info(size);
  ASSERT_TRUE(GetFileVersionInfoW(exe_.c_str(), 0, size, info.data()));

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT fixed_size = 0;
  ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &fixed_size));
  ASSERT_GE(fixed_size, sizeof(VS_FIXEDFILEINFO));
  EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
  // 0.20.0.0: major 0 and minor 20 in the high word, 0 and 0 in the low.
  EXPECT_EQ(fixed->dwFileVersionMS, 0x00000014u);
  EXPECT_EQ(fixed->dwFileVersionLS, 0u);
  EXPECT_EQ(fixed->dwProductVersionMS, 0x00000014u);
  EXPECT_EQ(fixed->dwProductVersionLS, 0u);
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));
  // The mask says which flag bits are meaningful; bits outside it are ignored.
  EXPECT_EQ(fixed->dwFileFlags & fixed->dwFileFlagsMask, 0u) << "marked debug, prerelease or patched";

  // One translation, US English in UTF-16, and the strings under it.
  const WORD* translation = nullptr;
  UINT translation_size = 0;
  ASSERT_TRUE(VerQueryValueW(info.data(), L"\\VarFileInfo\\Translation",
                             reinterpret_cast<void**>(const_cast<WORD**>(&translation)), &translation_size));
  // A translation is a pair of WORDs, four bytes. A second pair would make this eight, and the two
  // reads below rely on there being at least one.
  ASSERT_EQ(translation_size, 2 * sizeof(WORD));
  EXPECT_EQ(translation[0], 0x0409);
  EXPECT_EQ(translation[1], 1200);

  const struct {
    const wchar_t* key;
    const wchar_t* expected;
  } strings[] = {
      {L"ProductName", L"mirn"},
      {L"ProductVersion", L"0.20.0"},
      {L"FileVersion", L"0.20.0"},
      {L"FileDescription", L"mirn updater"},
      {L"OriginalFilename", L"update.exe"},
      {L"InternalName", L"update"},
  };
  for (const auto& row : strings) {
    SCOPED_TRACE(harness::utf8(row.key));
    // The block is named after the translation checked above, in hexadecimal: language 0x0409 and
    // code page 1200, which is 0x04B0, give 040904B0.
    const std::wstring query = std::wstring(L"\\StringFileInfo\\040904B0\\") + row.key;
    wchar_t* value = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(info.data(), query.c_str(), reinterpret_cast<void**>(&value), &length));
    EXPECT_EQ(std::wstring(value), row.expected);
  }
}

// ---------------------------------------------------------------------------
// Icon.

#pragma pack(push, 2)
struct GroupIconEntry {  // GRPICONDIRENTRY
  BYTE width;            // 0 stands for 256
  BYTE height;
  BYTE colour_count;
  BYTE reserved;
  WORD planes;
  WORD bit_count;
  DWORD bytes_in_resource;
  // The id of the RT_ICON resource that holds the image itself.
  WORD id;
};
#pragma pack(pop)
// With default alignment the DWORD member would round the size up to 16, and each entry after the
// first would be read from the wrong place. Packed, entry i starts at 6 + 14 * i, after the
// six-byte directory header.
static_assert(sizeof(GroupIconEntry) == 14);

TEST_F(ResourcesTest, IconGroupHoldsFiveImagesAtTheFiveSizes) {
  const std::vector<ResourceEntry> groups = resources_of_type(module(), RT_GROUP_ICON);
  ASSERT_EQ(groups.size(), 1u);
  const std::optional<std::string_view> directory = resource_bytes(module(), RT_GROUP_ICON, groups[0]);
  ASSERT_TRUE(directory);
  ASSERT_GE(directory->size(), 6u);
  EXPECT_EQ(read_at<WORD>(*directory, 2), 1) << "not an icon directory";
  const WORD count = read_at<WORD>(*directory, 4);
  ASSERT_EQ(count, 5);
  // Five entries make 6 + 5 * 14 = 76 bytes. As read_at gives zeros past the end, a short
  // directory would otherwise show up as odd images and not as a wrong size.
  ASSERT_EQ(directory->size(), 6u + count * sizeof(GroupIconEntry));

  std::vector<int> widths;
  for (WORD i = 0; i < count; ++i) {
    const auto entry = read_at<GroupIconEntry>(*directory, 6u + i * sizeof(GroupIconEntry));
    const int size = entry.width == 0 ? 256 : entry.width;
    SCOPED_TRACE("image of " + std::to_string(size) + " pixels");
    // Keeps the raw byte, so the 256-pixel image is recorded as 0 and comes first once the list is
    // sorted.
    widths.push_back(entry.width);
    EXPECT_EQ(entry.height, entry.width);
    EXPECT_EQ(entry.bit_count, 32);
    EXPECT_EQ(entry.planes, 1);

    const std::optional<std::string_view> image =
        resource_bytes(module(), RT_ICON, MAKEINTRESOURCEW(entry.id), groups[0].language);
    ASSERT_TRUE(image) << "icon " << entry.id << " is missing";
    EXPECT_EQ(image->size(), entry.bytes_in_resource);
    if (size == 256) {
      // A PNG starts with an 8-byte signature, then the IHDR chunk's 4-byte length and 4-byte
      // type. Width is therefore at 16 and height at 20, and 24 bytes are needed to read both.
      ASSERT_GE(image->size(), 24u);
      EXPECT_EQ(image->substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
      EXPECT_EQ(read_big_endian_32(*image, 16), 256u) << "PNG width";
      EXPECT_EQ(read_big_endian_32(*image, 20), 256u) << "PNG height";
    } else {
      const auto header = read_at<BITMAPINFOHEADER>(*image, 0);
      EXPECT_EQ(header.biSize, sizeof(BITMAPINFOHEADER));
      EXPECT_EQ(header.biWidth, size);
      // For the 48-pixel image the header has to say 96.
      EXPECT_EQ(header.biHeight, 2 * size) << "colour image and mask";
      EXPECT_EQ(header.biBitCount, 32);
      // Drawn with a transparent outside and an opaque inside.
      const std::size_t pixels = static_cast<std::size_t>(size) * static_cast<std::size_t>(size);
      // At 32 bits per pixel no colour table comes between header and pixels. The 16-pixel image
      // needs at least 40 + 4 * 256 = 1064 bytes; the mask after them is not counted here.
      ASSERT_GE(image->size(), sizeof(BITMAPINFOHEADER) + 4 * pixels);
      std::size_t clear = 0;
      std::size_t opaque = 0;
      for (std::size_t p = 0; p < pixels; ++p) {
        // Alpha is the last of a pixel's four bytes. The cast matters for the comparison with 255,
        // which a signed char could never equal.
        const auto alpha = static_cast<unsigned char>((*image)[sizeof(BITMAPINFOHEADER) + 4 * p + 3]);
        clear += alpha == 0 ? 1 : 0;
        opaque += alpha == 255 ? 1 : 0;
      }
      EXPECT_GT(clear, 0u);
      // Partly transparent pixels count in neither total. At 16 pixels square, more than 128 of
      // the 256 must be fully opaque.
      EXPECT_GT(opaque, pixels / 2);
    }
    // Windows can make an icon of it, of the size the entry claims.
    HICON icon =
        CreateIconFromResourceEx(reinterpret_cast<BYTE*>(const_cast<char*>(image->data())),
                                 static_cast<DWORD>(image->size()), TRUE, 0x00030000, size, size, LR_DEFAULTCOLOR);
    ASSERT_NE(icon, nullptr) << "error " << GetLastError();
    ICONINFO info{};
    if (GetIconInfo(icon, &info)) {
      BITMAP colour{};
      GetObjectW(info.hbmColor, sizeof colour, &colour);
      EXPECT_EQ(colour.bmWidth, size);
      EXPECT_EQ(colour.bmHeight, size);
      // GetIconInfo creates both bitmaps for the caller, who has to delete them; destroying the
      // icon does not do it.
      if (info.hbmColor) DeleteObject(info.hbmColor);
      if (info.hbmMask) DeleteObject(info.hbmMask);
    } else {
      ADD_FAILURE() << "GetIconInfo failed, error " << GetLastError();
    }
    DestroyIcon(icon);

    // And picks this image when asked for an icon of its size.
    const int picked = LookupIconIdFromDirectoryEx(reinterpret_cast<BYTE*>(const_cast<char*>(directory->data())), TRUE,
                                                   size, size, LR_DEFAULTCOLOR);
    EXPECT_EQ(picked, entry.id);
  }
  std::sort(widths.begin(), widths.end());
  EXPECT_EQ(widths, (std::vector<int>{0, 16, 24, 32, 48}));
}

// ---------------------------------------------------------------------------
// Manifest.

// The attributes of the one element named `element` in `xml`, or nothing when
// there is not exactly one.
std::optional<std::map<std::string, std::string>> attributes_of_only(std::string_view xml, std::string_view element) {
  // This is a plain text search, not an XML parser. The match is by prefix, so a longer element
  // name that begins the same way counts as well, while closing tags do not because of their
  // slash. Attribute values must be in double quotes and must not contain '>'.
  const std::string open = "<" + std::string(element);
  std::size_t at = xml.find(open);
  if (at == std::string_view::npos || xml.find(open, at + 1) != std::string_view::npos) return std::nullopt;
  const std::size_t end = xml.find('>', at);
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view rest = xml.substr(at + open.size(), end - at - open.size());
  std::map<std::string, std::string> attributes;
  for (;;) {
    const std::size_t eq = rest.find("=\"");
    if (eq == std::string_view::npos) break;
    std::string_view name = rest.substr(0, eq);
    // When the name is all blanks the search gives npos, which the minimum turns into the full
    // length, so remove_prefix never goes past the end.
    name.remove_prefix(std::min(name.find_first_not_of(" \t\r\n"), name.size()));
    const std::size_t close = rest.find('"', eq + 2);
    if (close == std::string_view::npos) return std::nullopt;
    attributes[std::string(name)] = std::string(rest.substr(eq + 2, close - eq - 2));
    // Drops the pair just read, closing quote included. From ` type="win32" name="x"` the first
    // pass stores type as win32 and leaves ` name="x"` for the next.
    rest.remove_prefix(close + 1);
  }
  return attributes;
}

std::size_t occurrences(std::string_view text, std::string_view word) {
  std::size_t n = 0;
  for (std::size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) ++n;
  return n;
}

TEST_F(ResourcesTest, ManifestIsOneAndOnlyDependsOnCommonControls6) {
  // Exactly one manifest: a second one (such as a toolchain's default) would
  // leave it to the loader which of them counts.
  const std::vector<ResourceEntry> manifests = resources_of_type(module(), RT_MANIFEST);
  ASSERT_EQ(manifests.size(), 1u);
  EXPECT_EQ(manifests[0].name, L"#1") << "the id CreateProcess reads for an .exe";
  const std::optional<std::string_view> text = resource_bytes(module(), RT_MANIFEST, manifests[0]);
  ASSERT_TRUE(text);

  // Closing tags start with "</" and so are not counted.
  EXPECT_EQ(occurrences(*text, "<dependentAssembly"), 1u);
  // The manifest must not give an identity of its own: a second assemblyIdentity beside the
  // dependency's would make this return nothing.
  const auto identity = attributes_of_only(*text, "assemblyIdentity");
  ASSERT_TRUE(identity) << "not exactly one assemblyIdentity:\n" << *text;
  const std::map<std::string, std::string> expected = {
      {"type", "win32"},
      {"name", "Microsoft.Windows.Common-Controls"},
      {"version", "6.0.0.0"},
      {"processorArchitecture", "*"},
      {"publicKeyToken", "6595b64144ccf1df"},
      {"language", "*"},
  };
  // Comparing whole maps makes an extra attribute fail as well as a missing or different one.
  EXPECT_EQ(*identity, expected);
  // The updater runs with the rights of whoever starts it.
  for (const char* absent : {"requestedExecutionLevel", "trustInfo", "compatibility", "supportedOS"}) {
    EXPECT_EQ(text->find(absent), std::string_view::npos) << absent << " in\n" << *text;
  }
}

TEST_F(ResourcesTest, ManifestMakesAnActivationContext) {
  // The loader parses the manifest and resolves its dependency; a malformed
  // manifest or an unknown assembly makes the program fail to start.
  ACTCTXW request{};
  request.cbSize = sizeof request;
  // Without this flag lpResourceName would be ignored. The source is the .exe itself, so the
  // manifest comes from its resources and not from a separate file.
  request.dwFlags = ACTCTX_FLAG_RESOURCE_NAME_VALID;
  request.lpSource = exe_.c_str();
  request.lpResourceName = CREATEPROCESS_MANIFEST_RESOURCE_ID;
  HANDLE context = CreateActCtxW(&request);
  // Failure is reported as INVALID_HANDLE_VALUE, not null. The context is never activated, so
  // releasing it is the whole clean-up.
  ASSERT_NE(context, INVALID_HANDLE_VALUE) << "error " << GetLastError();
  ReleaseActCtx(context);
}

// ---------------------------------------------------------------------------
// Imports.

// The DLL names in the import and delay-import tables of a PE32+ file, or
// nothing when the headers do not hold together.
std::optional<std::vector<std::string>> imported_dlls(std::string_view file) {
  // Offset 0x3C of the DOS header holds the position of the PE signature. In a file too short for
  // that, read_at gives 0, and the signature test below then fails.
  const auto pe = read_at<std::uint32_t>(file, 0x3C);
  if (read_at<std::uint16_t>(file, 0) != 0x5A4D || read_at<std::uint32_t>(file, pe) != 0x00004550) return std::nullopt;
  const std::size_t coff = pe + 4;
  const auto sections = read_at<std::uint16_t>(file, coff + 2);
  const auto optional_size = read_at<std::uint16_t>(file, coff + 16);
  const std::size_t optional = coff + 20;
  // A 32-bit image has another value here and is refused, because its data directories start at a
  // different offset from the 112 used below.
  if (read_at<std::uint16_t>(file, optional) != 0x20B) return std::nullopt;  // PE32+
  const std::size_t section_table = optional + optional_size;
  // Each section header takes 40 bytes. Checking the whole table once lets offset_of read it
  // without meeting the zeros that read_at gives past the end.
  if (section_table + 40u * sections > file.size()) return std::nullopt;

  // Turns an address in the loaded image into a position in the file by finding the section that
  // covers it. With a section at 0x2000 whose data starts at 0x600 in the file, 0x2010 becomes
  // 0x610. An address in no section, or one that lands past the end of the file, gives nothing.
  auto offset_of = [&](std::uint32_t rva) -> std::optional<std::size_t> {
    for (std::uint16_t i = 0; i < sections; ++i) {
      const std::size_t s = section_table + 40u * i;
      const auto virtual_size = read_at<std::uint32_t>(file, s + 8);
      const auto address = read_at<std::uint32_t>(file, s + 12);
      const auto raw_size = read_at<std::uint32_t>(file, s + 16);
      const auto raw = read_at<std::uint32_t>(file, s + 20);
      if (rva >= address && rva < address + std::max(virtual_size, raw_size)) {
        const std::size_t at = std::size_t{raw} + (rva - address);
        if (at < file.size()) return at;
      }
    }
    return std::nullopt;
  };
  auto name_at = [&](std::uint32_t rva) -> std::optional<std::string> {
    const auto at = offset_of(rva);
    if (!at) return std::nullopt;
    const std::size_t end = file.find('\0', *at);
    // A name has to be ended by a zero byte inside the file; one that runs to the end is treated
    // as malformed.
    if (end == std::string_view::npos) return std::nullopt;
    return std::string(file.substr(*at, end - *at));
  };

  std::vector<std::string> names;
  // Data directory 1 is the import table (descriptors of 20 bytes, the name
  // at 12); 13 the delay-import table (32 bytes, the name at 4).
  const struct {
    unsigned directory;
    std::size_t descriptor;
    std::size_t name;
  } tables[] = {{1, 20, 12}, {13, 32, 4}};
  for (const auto& table : tables) {
    // Directory entries are 8 bytes, an address and a size, so the import table's is at 112 + 8 =
    // 120 and the delay-import table's at 112 + 104 = 216. The size is not read: the walk ends at
    // the table's own terminator.
    const auto rva = read_at<std::uint32_t>(file, optional + 112 + 8 * table.directory);
    // A zero address means the file has no such table, which is not an error.
    if (rva == 0) continue;
    const auto start = offset_of(rva);
    if (!start) return std::nullopt;
    for (std::size_t d = *start;; d += table.descriptor) {
      // This check comes first because it also ends the loop when a table has no terminator before
      // the end of the file.
      if (d + table.descriptor > file.size()) return std::nullopt;
      // A descriptor made up of zero bytes marks the end of the table.
      if (file.substr(d, table.descriptor).find_first_not_of('\0') == std::string_view::npos) break;
      const auto name = name_at(read_at<std::uint32_t>(file, d + table.name));
      if (!name) return std::nullopt;
      names.push_back(*name);
    }
  }
  return names;
}

std::string lower(std::string text) {
  // Changes ASCII letters alone, so the result does not depend on the locale.
  for (char& c : text) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return text;
}

bool is_system_dll(const std::string& name) {
  static const char* const allowed[] = {"kernel32.dll", "ntdll.dll", "msvcrt.dll", "advapi32.dll", "user32.dll"};
  const std::string n = lower(name);
  // The C runtime is split over a family of DLLs, such as api-ms-win-crt-runtime-l1-1-0.dll, so a
  // prefix is accepted for those. The other names must match in full, after lowering, since import
  // tables spell them in varying case.
  return n.starts_with("api-ms-win-crt-") ||
         std::any_of(std::begin(allowed), std::end(allowed), [&](const char* a) { return n == a; });
}

TEST(Imports, UpdaterImportsOnlySystemDlls) {
  const std::optional<std::string> file = harness::read_file(harness::updater_exe());
  ASSERT_TRUE(file) << "cannot read " << harness::utf8(harness::updater_exe());
  const std::optional<std::vector<std::string>> dlls = imported_dlls(*file);
  ASSERT_TRUE(dlls) << "malformed PE headers";

  std::string listed;
  for (const std::string& dll : *dlls) listed += (listed.empty() ? "" : " ") + dll;
  std::printf("update.exe imports: %s\n", listed.c_str());
  // Puts the list into the test's XML or JSON report as well, where it can be read after a passing
  // run.
  RecordProperty("imports", listed);

  // Every program imports from KERNEL32; not finding it means the walk is wrong.
  EXPECT_TRUE(std::any_of(dlls->begin(), dlls->end(), [](const std::string& d) { return lower(d) == "kernel32.dll"; }))
      << listed;
  for (const std::string& dll : *dlls) {
    EXPECT_TRUE(is_system_dll(dll)) << dll << " is not a system DLL (the C++ runtime must be linked in)";
  }
}

}  // namespace
