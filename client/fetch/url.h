// The address of what the kit downloads: an http:// or https:// URL taken
// apart for WinHTTP, by its text alone.
#pragma once

#include <string>
#include <string_view>

#include "client/platform/winhttp.h"
#include "core/vocabulary.h"

struct Url {
  bool secure = false;  // https
  std::u16string host;  // a name, an IPv4 address or a bracketed IPv6 one
  win::INTERNET_PORT port = win::INTERNET_DEFAULT_HTTP_PORT;
  std::u16string object;  // the path and query, from its `/` on (`/` alone for none)
};

// `text` taken apart: ERROR_WINHTTP_UNRECOGNIZED_SCHEME for another scheme
// than http or https (in any case), ERROR_WINHTTP_INVALID_URL for an empty
// host, a port that is not a number from 1 to 65535, user information
// (`user@`), a fragment, or a space or control character anywhere.
Result<Url> parse_url(std::u16string_view text);

// The file `name` of the folder `base` (a feed's URL, with or without its
// closing `/`; any query is dropped): `base` + "/" + `name`.
Url url_in_folder(const Url& base, std::u16string_view name);
