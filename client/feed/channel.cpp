#include "client/feed/channel.h"

#include "client/base/target_names.h"

bool is_channel_name(std::u16string_view name) {
  if (name.empty() || name.size() > kMaxChannelUnits || name.front() == u'.' || name.back() == u'.') return false;
  for (const char16_t c : name) {
    const bool safe = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'-' ||
                      c == u'_' || c == u'.';
    if (!safe) return false;
  }
  return !is_device_name(name);
}
