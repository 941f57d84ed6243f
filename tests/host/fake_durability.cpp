// Durability, stops and volumes without hard links in the in-memory
// Windows: the state a power loss keeps, a process stopped after any call,
// and FAT's unstable file indexes.
#include <string>

#include "tests/host/fake_state.h"

namespace fake::detail {

namespace {

constexpr DWORD kProcessAborted = 1067;  // ERROR_PROCESS_ABORTED

using BodyMap = std::map<const FileBody*, std::shared_ptr<FileBody>>;

// A deep copy of a directory tree; the names of one file (hard links) share
// one copied body.
std::shared_ptr<Node> copy_node(const Node& from, Node* parent, BodyMap& bodies) {
  // This copy is shallow: body, parent and children still point into the source tree until the
  // lines below replace them. Directories need a body too, as it is dereferenced for every node.
  auto node = std::make_shared<Node>(from);
  // The map is keyed by the source body, so the second name of a hard-linked file finds the copy
  // made for the first.
  auto& body = bodies[from.body.get()];
  if (!body) body = std::make_shared<FileBody>(*from.body);
  node->body = body;
  node->parent = parent;
  node->children.clear();
  for (const auto& child : from.children) node->children.push_back(copy_node(*child, node.get(), bodies));
  return node;
}

// One map serves all the volumes. A copied body keeps its serial, which ties it to the flushed
// contents whichever snapshot it sits in.
Volumes copy_volumes(const Volumes& from) {
  BodyMap bodies;
  Volumes out;
  for (const auto& [key, volume] : from) out[key] = Volume{volume.root, copy_node(*volume.node, nullptr, bodies)};
  return out;
}

template <class Visit>
void each_node(const Node& node, Visit&& visit) {
  visit(node);
  for (const auto& child : node.children) each_node(*child, visit);
}

}  // namespace

// Each pending entry is a snapshot of all volumes, not a difference. A write-through change
// therefore makes every earlier pending one durable with it, and the list can be emptied. Nothing
// is recorded before track_durability.
void note_metadata(bool write_through) {
  World& w = world();
  if (!w.durability) return;
  if (write_through) {
    w.durability->durable = copy_volumes(w.volumes);
    w.durability->pending.clear();
  } else {
    w.durability->pending.push_back(copy_volumes(w.volumes));
  }
}

// Contents are kept by the body's serial, apart from the snapshots, so a flush through one name
// holds for all names of the file.
void note_flush(const FileBody& body) {
  if (auto& d = world().durability) d->flushed[body.serial] = body.content;
}

bool on_fat_volume(const Node& node) { return world().fat_volumes.contains(node.volume_serial); }

}  // namespace fake::detail

namespace fake {

using namespace detail;

void track_durability() {
  World& w = world();
  w.durability = std::make_shared<Durability>();
  w.durability->durable = copy_volumes(w.volumes);
  for (const auto& [key, volume] : w.volumes) {
    // Everything present at the start counts as flushed; otherwise power_loss would empty files
    // that were never touched since.
    each_node(*volume.node, [&](const Node& n) { w.durability->flushed[n.body->serial] = n.body->content; });
  }
}

std::size_t pending_changes() {
  const auto& d = world().durability;
  return d ? d->pending.size() : 0;
}

// Kept is how many pending changes survive, oldest first. Zero falls back to the durable state; 2
// takes pending[1], which already includes the first change. Both misuse checks come before
// anything is altered.
void power_loss(std::size_t kept) {
  World& w = world();
  if (!w.durability) throw Misuse("fake: power_loss without track_durability");
  Durability& d = *w.durability;
  if (kept > d.pending.size()) throw Misuse("fake: power_loss keeps more changes than are pending");
  end_process();
  w.holds.clear();
  w.volumes = copy_volumes(kept == 0 ? d.durable : d.pending[kept - 1]);
  for (const auto& [key, volume] : w.volumes) {
    each_node(*volume.node, [&](const Node& n) {
      // The snapshot decides which names exist, the last flush what they hold. A file whose entry
      // survived but which was never flushed comes back empty.
      const auto it = d.flushed.find(n.body->serial);
      n.body->content = it == d.flushed.end() ? std::string() : it->second;
    });
  }
  // What survived is the new baseline, so a second power loss starts from here.
  d.durable = copy_volumes(w.volumes);
  d.pending.clear();
}

struct FileSystemState {
  Volumes volumes;
  std::optional<Durability> durability;
};

std::shared_ptr<const FileSystemState> save_file_system() {
  World& w = world();
  // Handle entries refer to nodes of the live tree, which the saved copy could not carry along.
  if (open_handle_count() != 0) throw Misuse("fake: the file system is saved with handles open");
  auto state = std::make_shared<FileSystemState>();
  state->volumes = copy_volumes(w.volumes);
  if (w.durability) {
    Durability d;
    d.durable = copy_volumes(w.durability->durable);
    for (const Volumes& v : w.durability->pending) d.pending.push_back(copy_volumes(v));
    d.flushed = w.durability->flushed;
    state->durability = std::move(d);
  }
  return state;
}

void restore_file_system(const FileSystemState& state) {
  World& w = world();
  end_process();
  w.holds.clear();
  // Copied again rather than handed over, so that later changes leave the saved state intact and
  // it can be restored more than once.
  w.volumes = copy_volumes(state.volumes);
  w.durability.reset();
  if (state.durability) {
    auto d = std::make_shared<Durability>();
    d->durable = copy_volumes(state.durability->durable);
    for (const Volumes& v : state.durability->pending) d->pending.push_back(copy_volumes(v));
    d->flushed = state.durability->flushed;
    w.durability = std::move(d);
  }
}

// Acts out a power loss that keeps no pending change, reads the tree and puts the file system
// back. With tracking on it needs all handles closed, and as both steps end the process, an armed
// stop and any locks are gone afterwards.
Tree durable_tree(std::u16string_view root) {
  World& w = world();
  if (!w.durability) return read_tree(root);
  const auto saved = save_file_system();
  power_loss(0);
  Tree tree = read_tree(root);
  restore_file_system(*saved);
  return tree;
}

void stop_after(std::size_t calls) { world().stop_countdown = calls; }

// Drops what belongs to the process and disarms the stop, so calls work again. Volumes, log and
// fault rules stay.
void end_process() {
  World& w = world();
  w.stop_countdown.reset();
  w.stopped = false;
  std::erase_if(w.handles, [](const auto& entry) { return !entry.second.preexisting; });
  w.attribute_lists.clear();
  w.locks.clear();
}

void make_fat(std::u16string_view root) {
  std::u16string r(root);
  while (!r.empty() && is_sep(r.back())) r.pop_back();
  World& w = world();
  auto it = w.volumes.find(fold(r));
  if (it == w.volumes.end()) {
    add_volume(r, w.next_serial++);
    it = w.volumes.find(fold(r));
  }
  w.fat_volumes.insert(it->second.node->volume_serial);
}

}  // namespace fake

namespace fake::detail {

// Called by enter() for every logged call: counts down an armed stop, and
// makes every call of a stopped process fail.
std::optional<DWORD> stop_point(std::string_view call) {
  World& w = world();
  // Once stopped, every call fails this way until end_process clears the flag.
  if (w.stopped) return kProcessAborted;
  if (!w.stop_countdown) return std::nullopt;
  if (*w.stop_countdown == 0) {
    w.stop_countdown.reset();
    // Set before the throw, so calls made while the exception unwinds get the error instead of
    // throwing again.
    w.stopped = true;
    // Destructors release handles and may not throw: the process is dead
    // from here on all the same.
    for (const std::string_view release :
         {"CloseHandle", "FindClose", "BCryptDestroyHash", "BCryptCloseAlgorithmProvider",
          "DeleteProcThreadAttributeList", "ReleaseSRWLockExclusive", "WinHttpCloseHandle", "BCryptDestroyKey"}) {
      if (call == release) return kProcessAborted;
    }
    throw fake::Stopped{};
  }
  // Counts the calls still let through: after stop_after(2) two calls run and the third one stops
  // the process.
  --*w.stop_countdown;
  return std::nullopt;
}

}  // namespace fake::detail
