// The file system of the in-memory Windows: lookups through links, share
// checks, and the control functions that build and read trees.
#include <set>
#include <string>

#include "tests/host/fake_state.h"

namespace fake::detail {

namespace {

// Holds each volume as a tree of nodes and turns paths into nodes for both the file calls and the
// tests. lookup walks a path through links and returns an error code, while the control functions
// use the same walk but throw Misuse when a test asks for something impossible. Parents own their
// children, and a node points back with a plain pointer that is null for roots and removed
// entries. share_conflict checks a body against open handles and the holds that tests place.
// Volumes, handles, holds and counters live in world().
constexpr DWORD kGenericRead = 0x80000000;
constexpr DWORD kGenericAll = 0x10000000;
constexpr DWORD kGenericExecute = 0x20000000;
constexpr DWORD kDelete = 0x10000;

// The three rights that share modes govern. An access with none of them, such as 0x80, conflicts
// with nothing.
struct Bits {
  bool read, write, del;
  bool any() const { return read || write || del; }
};

// Generic execute counts as reading, and generic all sets all three.
Bits bits(DWORD access) {
  return Bits{(access & (kGenericRead | kGenericAll | kGenericExecute | 0x1 | 0x20)) != 0,
              (access & (win::GENERIC_WRITE | kGenericAll | 0x2 | 0x4)) != 0, (access & (kDelete | kGenericAll)) != 0};
}

// Checks both ways: each side's access must be allowed by the other side's share mode. Two readers
// conflict if either one shares nothing, whichever opened first.
bool conflicts(DWORD a1, DWORD s1, DWORD a2, DWORD s2) {
  const Bits x = bits(a1), y = bits(a2);
  if (!x.any() || !y.any()) return false;
  using win::FILE_SHARE_DELETE, win::FILE_SHARE_READ, win::FILE_SHARE_WRITE;
  return (x.read && !(s2 & FILE_SHARE_READ)) || (x.write && !(s2 & FILE_SHARE_WRITE)) ||
         (x.del && !(s2 & FILE_SHARE_DELETE)) || (y.read && !(s1 & FILE_SHARE_READ)) ||
         (y.write && !(s1 & FILE_SHARE_WRITE)) || (y.del && !(s1 & FILE_SHARE_DELETE));
}

// True for "C:\x" and "\\server"; "\x" and "C:x" are not, so follow treats them as relative.
bool fully_qualified(std::u16string_view p) {
  return (p.size() >= 3 && p[1] == u':' && is_sep(p[2])) || (p.size() >= 2 && is_sep(p[0]) && is_sep(p[1]));
}

// Returns null for an unknown volume, where ensure_volume would create it.
std::shared_ptr<Node> volume_root(const std::u16string& volume) {
  auto& volumes = world().volumes;
  auto it = volumes.find(fold(volume));
  return it == volumes.end() ? nullptr : it->second.node;
}

Lookup lookup_at(std::u16string_view path, bool follow_last, int hops, bool check_length);

// hops counts how deeply links lead to links, not how many a path contains. A link to itself is
// followed with hops 0 to 31 and then ends with 1921 instead of recursing without end.
Lookup follow(const Node& link, int hops) {
  if (hops > 31) return Lookup{1921, {}, {}, {}, false};
  Path target = *link.link_target;
  // A relative target starts at the directory that holds the link, not at the path the caller used
  // to reach it.
  if (!fully_qualified(target) && link.parent != nullptr) target = describe_node(*link.parent) + u"\\" + target;
  return lookup_at(target, true, hops + 1, false);
}

// Links before the last name are followed in any case, the last one only with follow_last. If
// C:\A\b is missing, looking up C:\A\b\c gives ERROR_PATH_NOT_FOUND; if only c is missing it gives
// ERROR_FILE_NOT_FOUND, with parent and last_name filled in so that a caller can create the entry.
Lookup lookup_at(std::u16string_view path, bool follow_last, int hops, bool check_length) {
  Lookup out;
  auto parsed = parse_for_file_call(path, check_length);
  if (auto* e = std::get_if<DWORD>(&parsed)) {
    out.error = *e;
    return out;
  }
  const auto& p = std::get<ParsedPath>(parsed);
  out.trailing_separator = p.trailing_separator;
  std::shared_ptr<Node> cur = volume_root(p.volume);
  if (!cur) {
    out.error = p.volume.starts_with(u"\\\\") ? 53 : win::ERROR_PATH_NOT_FOUND;
    return out;
  }
  for (std::size_t i = 0; i < p.components.size(); ++i) {
    // Done at the start of each step, so the link found in the step before is replaced by its
    // target before its children are searched.
    if (cur->link_target) {
      Lookup t = follow(*cur, hops);
      if (t.error != 0) {
        // A broken link on the way is a path error whatever broke it, except for too many links.
        out.error = t.error == 1921 ? 1921 : win::ERROR_PATH_NOT_FOUND;
        return out;
      }
      cur = t.node;
    }
    if (!cur->directory) {
      out.error = win::ERROR_PATH_NOT_FOUND;
      return out;
    }
    const bool last = i + 1 == p.components.size();
    auto child = find_child(*cur, p.components[i]);
    if (last) {
      // Set before the child is known to exist. When the last name is a followed link, these still
      // describe the link's own place while node is its target.
      out.parent = cur;
      out.last_name = p.components[i];
    }
    if (!child) {
      out.error = last ? win::ERROR_FILE_NOT_FOUND : win::ERROR_PATH_NOT_FOUND;
      return out;
    }
    cur = child;
  }
  if (follow_last) {
    // Opening or querying the link itself is not affected by cant_access, since that does not
    // follow it.
    if (cur->cant_access) {
      out.error = win::ERROR_CANT_ACCESS_FILE;
      return out;
    }
    if (cur->link_target) {
      Lookup t = follow(*cur, hops);
      if (t.error != 0) {
        out.error = t.error == win::ERROR_PATH_NOT_FOUND ? win::ERROR_FILE_NOT_FOUND : t.error;
        return out;
      }
      cur = t.node;
    }
  }
  out.node = cur;
  return out;
}

// Throws, so a mistake in a test's setup is not taken for an error of the simulated system.
[[noreturn]] void misuse(const std::string& what, std::u16string_view path) {
  throw Misuse("fake: " + what + ": " + utf8(path));
}

// Skips the length check, so tests can build trees deeper than the limit that file calls enforce.
ParsedPath parse_control(std::u16string_view path) {
  auto parsed = parse_for_file_call(path, false);
  if (!std::holds_alternative<ParsedPath>(parsed)) misuse("not a usable path", path);
  return std::get<ParsedPath>(parsed);
}

std::shared_ptr<Node> ensure_volume(const std::u16string& volume) {
  World& w = world();
  const std::u16string key = fold(volume);
  auto it = w.volumes.find(key);
  if (it != w.volumes.end()) return it->second.node;
  fake::add_volume(volume, w.next_serial++);
  // add_volume strips trailing separators before it folds the name, so this key is found only if
  // volume has none.
  return w.volumes.at(key).node;
}

// The directory that holds the first `count` components, made as needed.
std::shared_ptr<Node> ensure_dirs(const ParsedPath& p, std::size_t count, std::u16string_view path) {
  std::shared_ptr<Node> cur = ensure_volume(p.volume);
  // Runs once more than there are names, so the last directory too is followed if it is a link and
  // checked to be a directory. For C:\A\B\f count is 2: A and B are made, and the third pass only
  // checks B.
  for (std::size_t i = 0; i <= count; ++i) {
    if (cur->link_target) {
      Lookup t = follow(*cur, 0);
      if (t.error != 0) misuse("a link on the way is broken", path);
      cur = t.node;
    }
    if (!cur->directory) misuse("a file is in the way", path);
    if (i == count) break;
    auto child = find_child(*cur, p.components[i]);
    cur = child ? child : new_child(*cur, p.components[i], true);
  }
  return cur;
}

// Returns an existing plain entry of the same kind, which makes repeated setup harmless. A link or
// an entry with a reparse tag is refused, since the caller would otherwise alter it unawares.
std::shared_ptr<Node> make_entry(std::u16string_view path, bool directory) {
  const ParsedPath p = parse_control(path);
  if (p.components.empty()) {
    if (!directory) misuse("a volume root is a directory", path);
    return ensure_volume(p.volume);
  }
  auto parent = ensure_dirs(p, p.components.size() - 1, path);
  if (p.components.back().size() > 255) misuse("a name longer than 255 units", path);
  if (auto existing = find_child(*parent, p.components.back())) {
    if (existing->directory != directory || existing->link_target || existing->reparse_tag != 0) {
      misuse("an entry of another kind exists", path);
    }
    return existing;
  }
  return new_child(*parent, p.components.back(), directory);
}

// The lookup for control functions that need the entry to be there; follow_last chooses between a
// link and its target.
std::shared_ptr<Node> existing(std::u16string_view path, bool follow_last) {
  Lookup l = lookup_at(path, follow_last, 0, false);
  if (l.error != 0) misuse("no such entry (error " + std::to_string(l.error) + ")", path);
  return l.node;
}

// Writes a directory before its contents, in the notation that make_tree reads. Links are printed
// but not entered, so a link to a parent directory cannot cause endless recursion.
void read_tree_into(const Node& dir, const std::u16string& prefix, fake::Tree& out) {
  for (const auto& child : dir.children) {
    const std::u16string rel = prefix + child->name;
    if (child->link_target) {
      out.push_back(rel + (child->directory ? u"->" : u"~>") + *child->link_target);
    } else if (child->directory) {
      out.push_back(rel + u"\\");
      read_tree_into(*child, rel + u"\\", out);
    } else {
      const std::string& text = child->body->content;
      out.push_back(text.empty() ? rel : rel + u"=" + utf16(text));
    }
  }
}

}  // namespace

// A short name finds the entry as well as its long name does, and case is ignored in both.
std::shared_ptr<Node> find_child(const Node& dir, std::u16string_view name) {
  for (const auto& c : dir.children) {
    if (equal_folded(c->name, name) || (!c->short_name.empty() && equal_folded(c->short_name, name))) return c;
  }
  return nullptr;
}

// Does not look for an existing entry of that name; callers must do so first. The new entry goes
// to the end of the listing.
std::shared_ptr<Node> new_child(Node& parent, std::u16string_view name, bool directory) {
  auto node = std::make_shared<Node>();
  node->directory = directory;
  node->name = std::u16string(name);
  give_identity(*node->body);
  node->volume_serial = parent.volume_serial;
  node->parent = &parent;
  parent.children.push_back(node);
  return node;
}

// index and serial start out equal, but a rename on a FAT volume changes only index. Times come
// from a counter, so a later write has a greater time and runs repeat exactly.
void give_identity(FileBody& body) {
  World& w = world();
  body.index = body.serial = w.next_index++;
  body.write_time = w.next_write_time++;
}

Lookup lookup(std::u16string_view path, bool follow_last, bool check_length) {
  return lookup_at(path, follow_last, 0, check_length);
}

DWORD attributes_of(const Node& node) {
  DWORD a = 0;
  if (node.directory) a |= win::FILE_ATTRIBUTE_DIRECTORY;
  if (node.read_only) a |= win::FILE_ATTRIBUTE_READONLY;
  if (node.reparse_tag != 0) a |= win::FILE_ATTRIBUTE_REPARSE_POINT;
  // An entry with no attribute set reports 0x80, not 0.
  return a == 0 ? 0x80 : a;
}

// Builds the path from the root down. Below a removed directory it starts at that directory,
// giving "(removed) A\b".
std::u16string describe_node(const Node& node) {
  if (node.root) return node.name + u"\\";
  if (node.parent == nullptr) return u"(removed) " + node.name;
  std::u16string parent = describe_node(*node.parent);
  // A root already ends in a separator, so this avoids "C:\\A".
  if (parent.empty() || parent.back() != u'\\') parent += u'\\';
  return parent + node.name;
}

bool wants_write(DWORD access) { return bits(access).write; }

// Compares bodies, not nodes, so a handle on one hard link also blocks the others.
bool share_conflict(const std::shared_ptr<Node>& node, DWORD access, DWORD share, bool probe) {
  World& w = world();
  bool conflict = false;
  std::set<const FileOpen*> seen;
  for (const auto& [value, entry] : w.handles) {
    // Handles that share one FileOpen count as a single open.
    if (!entry.file || entry.file->node->body != node->body || !seen.insert(entry.file.get()).second) continue;
    if (conflicts(access, share, entry.file->access, entry.file->share)) conflict = true;
  }
  // Goes through all holds even after a conflict is found, because each conflicting hold has to
  // count the probe.
  for (auto& hold : w.holds) {
    if (!hold.active || hold.node->body != node->body || !conflicts(access, share, hold.access, hold.share)) continue;
    conflict = true;
    // The open that uses the last probe still fails, and the next one finds the hold gone.
    if (probe && hold.probes_left && --*hold.probes_left == 0) hold.active = false;
  }
  return conflict;
}

}  // namespace fake::detail

namespace fake {

using namespace detail;

// Adding a volume under a name in use replaces its tree with an empty one.
void add_volume(std::u16string_view root, win::DWORD serial) {
  std::u16string r(root);
  while (!r.empty() && is_sep(r.back())) r.pop_back();
  auto node = std::make_shared<Node>();
  node->root = true;
  node->directory = true;
  node->name = r;
  give_identity(*node->body);
  node->volume_serial = serial;
  world().volumes[fold(r)] = Volume{r, node};
}

void make_dir(std::u16string_view path) { (void)make_entry(path, true); }

// Writing over an existing file keeps its index and changes the content for all its hard links. No
// share or read-only check applies, and read_only is set anew each time.
void make_file(std::u16string_view path, std::string_view data, bool read_only) {
  auto node = make_entry(path, false);
  node->body->content = std::string(data);
  node->body->write_time = world().next_write_time++;
  node->read_only = read_only;
}

void make_dir_link(std::u16string_view path, std::u16string_view target, win::DWORD tag) {
  // make_entry would hand back an existing directory, and turning that into a link would hide its
  // children.
  if (exists(path)) misuse("the link's name is taken", path);
  auto node = make_entry(path, true);
  node->reparse_tag = tag;
  // The target is not looked up, so dangling links and loops can be made on purpose.
  node->link_target = Path(target);
}

void make_file_link(std::u16string_view path, std::u16string_view target, win::DWORD tag) {
  if (exists(path)) misuse("the link's name is taken", path);
  auto node = make_entry(path, false);
  node->reparse_tag = tag;
  node->link_target = Path(target);
}

// Ignores holds, open handles and the read-only flag, and takes a directory with all it contains.
// A link is removed without its target. Open handles keep the node alive.
void remove(std::u16string_view path) {
  auto node = existing(path, false);
  if (node->parent == nullptr) misuse("a volume root cannot be removed", path);
  auto& siblings = node->parent->children;
  std::erase(siblings, node);
  node->parent = nullptr;
}

// Like the other setters here, acts on a link itself and not on its target.
void set_read_only(std::u16string_view path, bool read_only) { existing(path, false)->read_only = read_only; }
void set_short_name(std::u16string_view path, std::u16string_view short_name) {
  auto node = existing(path, false);
  if (node->parent == nullptr || short_name.size() > 12) misuse("no short name for it", path);
  // Checks against long and short names alike, as find_child would otherwise return the wrong
  // entry. Setting the same name on the same entry again is allowed.
  if (auto other = find_child(*node->parent, short_name); other && other != node)
    misuse("the short name is taken", path);
  node->short_name = std::u16string(short_name);
}
void set_reparse_tag(std::u16string_view path, win::DWORD tag) { existing(path, false)->reparse_tag = tag; }
void deny_listing(std::u16string_view path, bool deny) { existing(path, false)->deny_listing = deny; }
void deny_open(std::u16string_view path, bool deny) { existing(path, false)->deny_open = deny; }
void cant_access(std::u16string_view path, bool deny) { existing(path, false)->cant_access = deny; }
void set_long_paths(bool enabled) { world().long_paths = enabled; }

// Does not follow the last link, so a dangling link exists while content returns nothing for it.
bool exists(std::u16string_view path) { return lookup_at(path, false, 0, false).error == 0; }

bool is_dir(std::u16string_view path) {
  Lookup l = lookup_at(path, false, 0, false);
  return l.error == 0 && l.node->directory;
}

std::optional<std::string> content(std::u16string_view path) {
  Lookup l = lookup_at(path, true, 0, false);
  if (l.error != 0 || l.node->directory) return std::nullopt;
  return l.node->body->content;
}

// Names come in listing order, which a rename can change.
std::vector<std::u16string> list(std::u16string_view dir) {
  std::vector<std::u16string> out;
  for (const auto& c : existing(dir, true)->children) out.push_back(c->name);
  return out;
}

// Follows links and reads the body, so two hard links give equal values.
std::uint64_t file_index(std::u16string_view path) { return existing(path, true)->body->index; }
win::DWORD volume_serial(std::u16string_view path) { return existing(path, true)->volume_serial; }

void make_tree(std::u16string_view root, const Tree& lines) {
  std::u16string base(root);
  if (base.empty() || !is_sep(base.back())) base += u'\\';
  for (const auto& line : lines) {
    const std::size_t eq = line.find(u'=');
    const std::size_t dlink = line.find(u"->");
    const std::size_t flink = line.find(u"~>");
    // The marker that comes first decides the kind, and later ones belong to the text. "a=x->y" is
    // a file with the content "x->y", while "d->t=1" is a link to "t=1".
    const std::size_t first = std::min({eq, dlink, flink});
    if (first == std::u16string::npos) {
      // With no marker, a trailing separator makes a directory and its absence an empty file.
      if (!line.empty() && is_sep(line.back())) {
        make_dir(base + line);
      } else {
        make_file(base + line);
      }
    } else if (first == eq) {
      make_file(base + line.substr(0, eq), utf8(std::u16string_view(line).substr(eq + 1)));
    } else if (first == dlink) {
      make_dir_link(base + line.substr(0, dlink), std::u16string_view(line).substr(dlink + 2));
    } else {
      make_file_link(base + line.substr(0, flink), std::u16string_view(line).substr(flink + 2));
    }
  }
}

Tree read_tree(std::u16string_view root) {
  Tree out;
  read_tree_into(*existing(root, true), u"", out);
  return out;
}

// The returned id is the hold's position in the list. Released holds stay there inactive, so
// earlier ids keep their meaning.
HoldId hold_open(std::u16string_view path, win::DWORD share, win::DWORD access) {
  Hold hold;
  hold.node = existing(path, true);
  hold.share = share;
  hold.access = access;
  world().holds.push_back(std::move(hold));
  return world().holds.size() - 1;
}

namespace {
Hold& hold_at(HoldId id) {
  auto& holds = world().holds;
  if (id >= holds.size()) throw Misuse("fake: no such hold");
  return holds[id];
}
}  // namespace

// With n = 2, two conflicting opens fail and the third gets through. Zero has to release here,
// since the countdown ends a hold only on reaching zero from above.
void release_after_probes(HoldId id, unsigned n) {
  hold_at(id).probes_left = n;
  if (n == 0) hold_at(id).active = false;
}

// Zero releases at once, as with probes.
void release_after_sleeps(HoldId id, unsigned n) {
  hold_at(id).sleeps_left = n;
  if (n == 0) hold_at(id).active = false;
}

void release(HoldId id) { hold_at(id).active = false; }
bool is_held(HoldId id) { return hold_at(id).active; }

}  // namespace fake
