#include "client/store/window_record.h"

#include <cstdint>
#include <string>

#include "client/store/durable_file.h"
#include "client/store/kit_folder.h"
#include "client/store/record_format.h"
#include "client/store/reserve.h"

using namespace win;

namespace {

constexpr std::string_view kMagic = "UPKW";
constexpr std::uint32_t kVersion = 1;
// The process id (4 bytes) and the window (8 bytes), least significant
// byte first.
constexpr std::size_t kBody = 12;

void put(std::string& bytes, std::uint64_t value, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) bytes += static_cast<char>((value >> (8 * i)) & 0xFF);
}

std::uint64_t get(std::string_view bytes, std::size_t at, std::size_t size) {
  std::uint64_t value = 0;
  for (std::size_t i = size; i > 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i - 1]);
  return value;
}

}  // namespace

Status record_watch_window(const KitPaths& kit, DWORD process_id, HWND window) {
  std::string body;
  put(body, process_id, 4);
  put(body, window, 8);
  const std::string bytes = frame(kMagic, kVersion, body);
  // In the room that the update took for it before it began.
  if (write_in_room(kit.window_reserve, kit.window, bytes).ok()) return success();
  release_room(kit.window_reserve);
  return write_durably(kit.window, kit.window_temporary, bytes);
}

void forget_watch_window(const KitPaths& kit) { (void)delete_if_present(kit.window); }

bool raise_watch_window(const KitPaths& kit) {
  auto bytes = read_small_file(kit.window, 64);
  if (!bytes.ok()) return false;
  auto body = unframe(*bytes, kMagic, kVersion);
  if (!body.ok() || body->size() != kBody) return false;
  const auto process_id = static_cast<DWORD>(get(*body, 0, 4));
  const auto window = static_cast<HWND>(get(*body, 4, 8));
  // A record that a killed watcher left may name a window number that
  // another process's window has taken since.
  if (window == 0 || process_id == 0 || GetWindowThreadProcessId(window) != process_id) return false;
  AllowSetForegroundWindow(process_id);
  PostMessageW(window, kRaiseWindowMessage, 0, 0);
  SetForegroundWindow(window);
  return true;
}
