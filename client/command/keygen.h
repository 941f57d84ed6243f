// update-stage.exe keygen: the feed's signing key pair, made once by an
// application's author.
#pragma once

#include <string>

#include "core/vocabulary.h"

// Who only may open the private key's file: its owner, and no one else (a
// protected DACL with the one entry OWNER RIGHTS, full access).
inline constexpr char16_t kOwnerOnlySddl[] = u"D:P(A;;FA;;;OW)";

struct KeyFiles {
  std::string public_line;  // what the application embeds
};

// A fresh ECDSA P-256 key pair from bcrypt.dll, its private key written
// as PKCS#8 PEM into `private_file` (created so that only its owner may
// open it) and its public line into `public_file`, each created new:
// ERROR_FILE_EXISTS when either exists (nothing written), the error of the
// key's making, of a path, of creating, writing or flushing a file
// otherwise, with neither file left behind. `failed` names the file a
// failure concerns ("private" or "public").
Result<KeyFiles> write_key_pair(const Path& private_file, const Path& public_file, const char** failed);
