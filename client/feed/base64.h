// Base64 (RFC 4648, the standard alphabet, with padding): the feed's
// signature, the public key's line and the PEM body. Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

using Bytes = std::vector<std::uint8_t>;

std::string base64_encode(const Bytes& bytes);

// The bytes of base64 text: a multiple of four characters of the standard
// alphabet, `=` padding only at the end and unused bits zero; nullopt for
// anything else (spaces, line breaks, the URL alphabet included).
std::optional<Bytes> base64_decode(std::string_view text);

// The text without ASCII whitespace at its ends (a file's last line break).
std::string_view trim_ascii_space(std::string_view text);
