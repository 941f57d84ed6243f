// A release's version: dotted decimal numbers ("2.0.1"), compared part by
// part as numbers (1.2.10 is above 1.2.9). Pure functions.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/vocabulary.h"

// The most parts and the most digits of one part a version may have.
inline constexpr std::size_t kMaxVersionParts = 8;
inline constexpr std::size_t kMaxVersionPartDigits = 9;

using Version = std::vector<std::uint32_t>;

// The parts of a version text: one to kMaxVersionParts numbers of one to
// kMaxVersionPartDigits decimal digits, separated by single dots, without
// a leading zero (but "0" itself), a sign, spaces or anything else.
// ERROR_INVALID_DATA for any other text.
Result<Version> parse_version(std::string_view text);

// Below zero, zero or above zero as `a` is below, equal to or above `b`;
// a part that one version lacks counts as 0 (1.2 equals 1.2.0).
int compare_versions(const Version& a, const Version& b);
