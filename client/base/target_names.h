// The rules of a name relative to the install directory: the pieces of a
// target that the updater can stage under, and the kit's own names. Pure
// functions: they look at the text alone (stage/target.h looks at the disk),
// so that staging and the records read back from the kit's folder keep one
// rule.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/platform.h"
#include "core/vocabulary.h"

// The longest name of one piece that Windows takes, in UTF-16 units.
inline constexpr std::size_t kMaxNameUnits = 255;

// The code for a piece of a target that the updater could not stage under
// (ERROR_BAD_PATHNAME for an empty piece, "." or "..", ERROR_INVALID_NAME
// for a character Windows refuses, a trailing dot or space, a device name
// or the staging prefix, ERROR_FILENAME_EXCED_RANGE for one too long), or 0.
win::DWORD piece_defect(std::u16string_view piece);

// The target split into its pieces, or the code of the first bad one:
// ERROR_BAD_PATHNAME as well for a prefix (drive, UNC, device, verbatim) or a
// root; ERROR_FILENAME_EXCED_RANGE for a last piece whose staged name
// ("_new_" + it) is too long.
Result<std::vector<std::u16string_view>> split_target(std::u16string_view target);

// Whether Windows takes a file name for a device: CON, PRN, AUX, NUL,
// COM0-COM9, LPT0-LPT9, and COM and LPT with a superscript 1, 2 or 3, in any
// case, alone or before an extension (everything from the first dot), with
// or without spaces between them.
bool is_device_name(std::u16string_view piece);
// Whether any piece of a relative target is one.
bool names_device(std::u16string_view target);

// Whether a name (a piece of a target) is the kit's folder, ASCII case
// ignored: nothing may be staged in it.
bool is_kit_folder_name(std::u16string_view name);
// Whether a target lies in the kit's folder.
bool in_kit_folder(std::u16string_view target);

// The code for a target whose last piece, `name`, is one of the kit's own
// names, which it creates or deletes itself (ERROR_INVALID_NAME): its
// temporary files anywhere, and in the install directory itself the new
// updater and the watchers' copies; 0 otherwise.
win::DWORD kit_name_defect(std::size_t pieces, std::u16string_view name);

// The code for a target that no staged, new or dropped file of the kit can
// have, by the text alone, or 0: split_target's codes, ERROR_ACCESS_DENIED
// in the kit's folder, kit_name_defect's, and ERROR_BUSY for the updater
// itself (update.exe in the install directory).
win::DWORD target_name_defect(std::u16string_view target);

// The kit's temporary file for a random number: "_stage_{16 hex digits}.tmp".
Path temporary_name(std::uint64_t random);
// Whether a name is one that temporary_name gives (ASCII case ignored).
bool is_temporary_name(std::u16string_view name);

// The name of a watched hand-over's copy of update-stage.exe in the install
// directory: "update-watch-{16 hex digits}.exe".
Path watcher_name(std::uint64_t random);
bool is_watcher_name(std::u16string_view name);

// Whether `text` is `digits` lowercase or uppercase hexadecimal digits.
bool is_hex_digits(std::u16string_view text, std::size_t digits);
