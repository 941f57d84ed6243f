// update-stage.exe keygen: the feed's signing key pair, made once by an
// application's author.
#pragma once

#include <string>
#include <string_view>

#include "core/vocabulary.h"

// The security of the private key's file: a protected DACL with one
// entry, full access for the user who made it (by the SID's text), so that
// no one else may open it. (Not OWNER RIGHTS: an elevated administrator's
// files are owned by the Administrators group, and Wine gives a Linux file
// the mode of the entries for the process's own user alone.)
std::u16string owner_only_sddl(std::u16string_view user_sid);

struct KeyFiles {
  std::string public_line;  // what the application embeds
};

// A fresh ECDSA P-256 key pair from bcrypt.dll, its private key written
// as PKCS#8 PEM into `private_file` (created so that only the user who
// runs this may open it) and its public line into `public_file`, each created new:
// ERROR_FILE_EXISTS when either exists (nothing written), the error of the
// key's making, of a path, of creating, writing or flushing a file
// otherwise, with neither file left behind. `failed` names the file a
// failure concerns ("private" or "public").
Result<KeyFiles> write_key_pair(const Path& private_file, const Path& public_file, const char** failed);
