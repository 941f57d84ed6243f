#include "core/walk.h"

#include "core/listing.h"
#include "core/paths.h"
#include "core/probe.h"

namespace {

using namespace win;

// The directories being walked, outermost first. Their identities are read
// only once a link is met: a cycle must pass through a link back to one of
// them, and a tree without links then costs no identity query at all.
struct Walked {
  const Path* path;
  std::optional<FileIdentity> identity;
};
using Chain = std::vector<Walked>;

// Whether a link leads back to a directory being walked. A directory whose
// identity cannot be read counts as one: the link cannot be told apart from
// a way round the cycle, which would meet the cycle's staged files twice,
// so it is passed over as an entry whose probe fails is. The read is tried
// again at the next link.
bool on_chain(Chain& chain, const FileIdentity& id) {
  for (Walked& walked : chain) {
    if (!walked.identity) {
      auto m = probe_metadata(*walked.path, Identity::read);
      if (!m.ok() || !m->identity) return true;
      walked.identity = m->identity;
    }
    if (walked.identity == id) return true;
  }
  return false;
}

// What a directory that cannot be listed means. The install directory and a
// link that passed the probe stop the run; a plain directory was entered on
// its parent's listing alone and is probed first.
enum class IfUnlistable { stop, probe };

// The probe's verdict on an entry: a directory that the walk enters.
bool is_walkable(const Metadata& m) {
  return (m.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && !is_name_surrogate_link(m);
}

std::optional<WalkFailure> walk(const Path& directory, std::vector<Path>& staged, Chain& chain,
                                IfUnlistable if_unlistable);

// Walks a subdirectory with it on the chain.
std::optional<WalkFailure> descend(const Walked& below, std::vector<Path>& staged, Chain& chain,
                                   IfUnlistable if_unlistable) {
  chain.push_back(below);
  auto failure = walk(*below.path, staged, chain, if_unlistable);
  chain.pop_back();
  return failure;
}

std::optional<WalkFailure> walk(const Path& directory, std::vector<Path>& staged, Chain& chain,
                                IfUnlistable if_unlistable) {
  auto listing = list_directory(directory);
  if (!listing.ok()) {
    // A directory entered without a probe gets it now: one that fails it
    // (it vanished, or is no directory any more) is passed over silently,
    // as the probe would have passed it over; one that passes it stops.
    if (if_unlistable == IfUnlistable::probe) {
      auto m = probe_metadata(directory);
      if (!m.ok() || !is_walkable(*m)) return std::nullopt;
    }
    return WalkFailure{"Failed to open dir", directory, listing.error()};
  }
  while (auto entry = next_entry(*listing)) {
    if (!entry->ok()) return WalkFailure{"Failed to read entry", directory, entry->error()};
    const Entry& e = entry->value();
    if (has_staging_prefix(e.name)) {
      staged.push_back(join_path(directory, e.name));
      continue;
    }
    const bool reparse_point = (e.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    // The listing tells a plain file from a plain directory as well as the
    // probe would: only a reparse point (a link) needs the probe.
    if (!reparse_point && (e.attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) continue;
    const Path path = join_path(directory, e.name);
    if (!reparse_point) {
      if (auto failure = descend(Walked{&path, std::nullopt}, staged, chain, IfUnlistable::probe)) return failure;
      continue;
    }
    auto m = probe_metadata(path, Identity::read);
    if (!m.ok() || !is_walkable(*m)) continue;
    // A link back to a directory being walked would recurse without end.
    if (m->identity && on_chain(chain, *m->identity)) continue;
    if (auto failure = descend(Walked{&path, m->identity}, staged, chain, IfUnlistable::stop)) return failure;
  }
  return std::nullopt;
}

}  // namespace

std::optional<WalkFailure> find_staged_files(const Path& directory, std::vector<Path>& staged) {
  Chain chain{Walked{&directory, std::nullopt}};
  return walk(directory, staged, chain, IfUnlistable::stop);
}
