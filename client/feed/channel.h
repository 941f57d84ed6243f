// A feed's channel: the name of its manifest, FEED/{channel}.json.
#pragma once

#include <string_view>

inline constexpr std::u16string_view kDefaultChannel = u"stable";
inline constexpr std::size_t kMaxChannelUnits = 64;

// Whether a channel's name is safe as a file's name and in a URL: 1 to
// kMaxChannelUnits ASCII letters, digits, `-`, `_` and `.`, neither
// beginning nor ending with a dot, and no device name (CON, NUL, ...).
bool is_channel_name(std::u16string_view name);
