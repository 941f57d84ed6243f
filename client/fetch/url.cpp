// URLs taken apart for WinHTTP.
#include "client/fetch/url.h"

#include <cstdint>

namespace {

constexpr win::DWORD kUnrecognizedScheme = win::ERROR_WINHTTP_UNRECOGNIZED_SCHEME;
constexpr win::DWORD kInvalidUrl = win::ERROR_WINHTTP_INVALID_URL;

char16_t lower(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; }

bool starts_with_folded(std::u16string_view text, std::u16string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (lower(text[i]) != prefix[i]) return false;
  }
  return true;
}

}  // namespace

Result<Url> parse_url(std::u16string_view text) {
  for (const char16_t c : text) {
    if (c <= u' ' || c == 0x7F) return Error::os(kInvalidUrl);
  }
  Url url;
  if (starts_with_folded(text, u"https://")) {
    url.secure = true;
    url.port = win::INTERNET_DEFAULT_HTTPS_PORT;
    text.remove_prefix(8);
  } else if (starts_with_folded(text, u"http://")) {
    text.remove_prefix(7);
  } else {
    return Error::os(kUnrecognizedScheme);
  }
  if (text.find(u'#') != std::u16string_view::npos) return Error::os(kInvalidUrl);
  const std::size_t slash = text.find_first_of(u"/?");
  std::u16string_view authority = text.substr(0, slash);
  url.object = slash == std::u16string_view::npos ? u"/" : std::u16string(text.substr(slash));
  if (url.object.front() == u'?') url.object.insert(url.object.begin(), u'/');
  if (authority.find(u'@') != std::u16string_view::npos) return Error::os(kInvalidUrl);
  // The port follows the last `:` that is outside an IPv6 address's brackets.
  const std::size_t close = authority.rfind(u']');
  const std::size_t colon = authority.rfind(u':');
  if (colon != std::u16string_view::npos && (close == std::u16string_view::npos || colon > close)) {
    const std::u16string_view digits = authority.substr(colon + 1);
    if (digits.empty() || digits.size() > 5) return Error::os(kInvalidUrl);
    std::uint32_t port = 0;
    for (const char16_t c : digits) {
      if (c < u'0' || c > u'9') return Error::os(kInvalidUrl);
      port = port * 10 + (c - u'0');
    }
    if (port == 0 || port > 65535) return Error::os(kInvalidUrl);
    url.port = static_cast<win::INTERNET_PORT>(port);
    authority = authority.substr(0, colon);
  }
  if (authority.empty()) return Error::os(kInvalidUrl);
  url.host = std::u16string(authority);
  return url;
}

Url url_in_folder(const Url& base, std::u16string_view name) {
  Url url = base;
  const std::size_t query = url.object.find(u'?');
  if (query != std::u16string::npos) url.object.resize(query);
  if (url.object.empty() || url.object.back() != u'/') url.object += u'/';
  url.object += name;
  return url;
}
