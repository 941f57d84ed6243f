// The UTF-8 / UTF-16 conversions, unpaired surrogates included.
//
// Strict conversion fails exactly when an unpaired surrogate exists; lossy
// output is always valid UTF-8 and equals the strict one when that
// succeeds; to_utf16 undoes a strict conversion; and UTF-8 read into UTF-16
// never produces an unpaired surrogate.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_input.h"
#include "core/text.h"

namespace {

bool has_unpaired_surrogate(std::u16string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (fuzz::is_high_surrogate(text[i])) {
      if (i + 1 < text.size() && fuzz::is_low_surrogate(text[i + 1])) {
        ++i;
        continue;
      }
      return true;
    }
    if (fuzz::is_low_surrogate(text[i])) return true;
  }
  return false;
}

std::u16string replace_unpaired(std::u16string_view text) {
  std::u16string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (fuzz::is_high_surrogate(text[i]) && i + 1 < text.size() && fuzz::is_low_surrogate(text[i + 1])) {
      out += text[i];
      out += text[++i];
    } else if (fuzz::is_high_surrogate(text[i]) || fuzz::is_low_surrogate(text[i])) {
      out += u'\xFFFD';
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::u16string units = in.raw_units();

  const auto strict = to_utf8_strict(units);
  const std::string lossy = to_utf8_lossy(units);
  FUZZ_CHECK(strict.has_value() == !has_unpaired_surrogate(units));
  FUZZ_CHECK(fuzz::decode_valid_utf8(lossy));
  FUZZ_CHECK(to_utf16(lossy) == replace_unpaired(units));
  if (strict) {
    FUZZ_CHECK(*strict == lossy);
    FUZZ_CHECK(to_utf16(*strict) == units);
  }

  // The bytes as UTF-8 text, valid or not.
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::u16string wide = to_utf16(bytes);
  FUZZ_CHECK(!has_unpaired_surrogate(wide));
  const auto back = to_utf8_strict(wide);
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(fuzz::decode_valid_utf8(*back));
  if (fuzz::decode_valid_utf8(bytes)) FUZZ_CHECK(*back == bytes);
  return 0;
}
