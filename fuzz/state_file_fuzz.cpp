// The kit's state files (the journal and the outcome of a watched update)
// read from any bytes: the fuzzer's bytes as they stand, or as the body of
// a well-framed file (so that the checksum lets them through to the body's
// reader).
//
// Never crashes, never allocates beyond what the bytes hold; what is taken
// is exactly what its encoding gives back, byte for byte, so a file read
// and written again is the same file.
#include <cstddef>
#include <cstdint>
#include <string>

#include "client/store/journal.h"
#include "client/store/outcome.h"
#include "client/store/record_format.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view raw(reinterpret_cast<const char*>(data) + 1, size - 1);
  const bool framed = (data[0] & 1) != 0;
  const bool journal = (data[0] & 2) != 0;
  const std::string bytes = framed ? frame(journal ? "UPKJ" : "UPKO", 1, raw) : std::string(raw);
  if (journal) {
    auto decoded = decode_journal(bytes);
    if (decoded.ok()) FUZZ_CHECK(encode_journal(*decoded) == bytes);
  } else {
    auto decoded = decode_outcome(bytes);
    if (decoded.ok()) FUZZ_CHECK(encode_outcome(*decoded) == bytes);
  }
  return 0;
}
