// A volume's room on the in-memory Windows: a disk that fills. A volume
// without a limit (every one, until a test sets one) takes whatever is
// written; one with a limit refuses, with ERROR_DISK_FULL, what would take
// more than it holds: a file's growth by WriteFile, and a new entry (a
// file, a directory, a hard link: kEntryBytes each). Deleting the last
// name of a file, or renaming a file over it, gives its bytes back.
#include <set>

#include "tests/host/fake_state.h"

namespace fake::detail {

namespace {

// What a directory entry takes of a volume, besides a file's bytes.
constexpr std::uint64_t kEntryBytes = 64;

constexpr DWORD kDiskFull = 112;  // ERROR_DISK_FULL

const Volume* volume_of(DWORD serial) {
  for (const auto& [key, volume] : world().volumes) {
    if (volume.node->volume_serial == serial) return &volume;
  }
  return nullptr;
}

void add_up(const Node& node, std::set<const FileBody*>& bodies, std::uint64_t& used) {
  if (!node.root) used += kEntryBytes;
  if (!node.directory && bodies.insert(node.body.get()).second) used += node.body->content.size();
  for (const auto& child : node.children) add_up(*child, bodies, used);
}

}  // namespace

std::uint64_t used_space(const Volume& volume) {
  std::set<const FileBody*> bodies;
  std::uint64_t used = 0;
  add_up(*volume.node, bodies, used);
  return used;
}

// Called by enter() for every logged call: fills an armed volume once its
// calls have run.
void disk_point() {
  World& w = world();
  if (!w.full_countdown) return;
  if (*w.full_countdown > 0) {
    --*w.full_countdown;
    return;
  }
  w.full_countdown.reset();
  const auto it = w.volumes.find(fold(w.full_volume));
  if (it != w.volumes.end()) w.capacity[it->second.node->volume_serial] = used_space(it->second);
}

DWORD room_for(const Node& on, std::uint64_t more) {
  const World& w = world();
  const auto limit = w.capacity.find(on.volume_serial);
  if (limit == w.capacity.end() || more == 0) return 0;
  const Volume* volume = volume_of(on.volume_serial);
  if (volume == nullptr) return 0;
  return used_space(*volume) + more > limit->second ? kDiskFull : 0;
}

DWORD room_for_entry(const Node& on) { return room_for(on, kEntryBytes); }

}  // namespace fake::detail

namespace fake {

void fill_disk_after(std::u16string_view root, std::size_t calls) {
  detail::World& w = detail::world();
  w.full_volume = std::u16string(root);
  w.full_countdown = calls;
}

std::optional<std::uint64_t> free_space(std::u16string_view root) {
  const detail::World& w = detail::world();
  const auto it = w.volumes.find(detail::fold(root));
  if (it == w.volumes.end()) return std::nullopt;
  const auto limit = w.capacity.find(it->second.node->volume_serial);
  if (limit == w.capacity.end()) return std::nullopt;
  const std::uint64_t used = detail::used_space(it->second);
  return used >= limit->second ? 0 : limit->second - used;
}

void set_free_space(std::u16string_view root, std::optional<std::uint64_t> bytes) {
  detail::World& w = detail::world();
  const auto it = w.volumes.find(detail::fold(root));
  if (it == w.volumes.end()) throw Misuse("fake: set_free_space on a volume that does not exist");
  const win::DWORD serial = it->second.node->volume_serial;
  if (!bytes) {
    w.capacity.erase(serial);
  } else {
    w.capacity[serial] = detail::used_space(it->second) + *bytes;
  }
}

}  // namespace fake
