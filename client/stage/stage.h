// Staging one file, shared by the kit's functions that stage: a temporary
// file of the kit, written, flushed, checked, closed and only then renamed
// to its staged name with write-through.
#pragma once

#include <cstddef>

#include "client/store/kit_folder.h"
#include "core/platform.h"
#include "core/vocabulary.h"

struct update_stage;

// What a stage checks at its commit, chosen when it begins.
struct StageChecks {
  // The SHA-256 of the bytes as they are written, for a digest given at
  // commit; without it a commit that is given one fails with
  // ERROR_INVALID_PARAMETER.
  bool hash = true;
  // The file must be a 64-bit Windows program (client/files/executable.h), or the
  // commit fails with ERROR_BAD_EXE_FORMAT.
  bool executable = false;
};

// Begins a stage of the install directory of `kit` whose temporary file is
// created in `directory` and whose commit renames it to `staged` (both
// checked by the caller). Sets *stage; ERROR_BUSY while a watched update
// runs (and at the commit, when one runs by then), or the code of a random
// name or of creating the file.
win::DWORD begin_stage(const KitPaths& kit, const Path& directory, const Path& staged, StageChecks checks,
                       update_stage** stage);

// Writes the content of the file `source` (any path; it is only read) into
// the stage and commits it with `expected_sha256`. Ends the stage whatever
// it returns; the codes of reading `source`, of update_stage_write and of
// update_stage_commit.
win::DWORD stage_from_source(update_stage* stage, const char16_t* source, const unsigned char* expected_sha256);

namespace kit {

// The kit's staging calls (api/update_client.h says every code).
win::DWORD stage_begin(const char16_t* install_dir, const char16_t* target, update_stage** stage);
win::DWORD stage_begin_unhashed(const char16_t* install_dir, const char16_t* target, update_stage** stage);
win::DWORD stage_write(update_stage* stage, const void* data, std::size_t size);
win::DWORD stage_commit(update_stage* stage, const unsigned char* expected_sha256);
void stage_abort(update_stage* stage);
win::DWORD stage_file(const char16_t* install_dir, const char16_t* target, const char16_t* source,
                      const unsigned char* expected_sha256);

}  // namespace kit
