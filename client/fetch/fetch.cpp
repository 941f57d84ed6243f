// A release fetched into a staged update.
#include "client/fetch/fetch.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <vector>

#include "client/base/arguments.h"
#include "client/base/periods.h"
#include "client/feed/channel.h"
#include "client/feed/manifest.h"
#include "client/feed/signature.h"
#include "client/feed/version.h"
#include "client/fetch/download.h"
#include "client/fetch/installed_manifest.h"
#include "client/fetch/url.h"
#include "client/fetch/workers.h"
#include "client/files/file_copy.h"
#include "client/stage/new_files.h"
#include "client/stage/next_updater.h"
#include "client/stage/stage.h"
#include "client/store/durable_file.h"
#include "client/store/install_lock.h"
#include "client/store/kit_folder.h"
#include "core/hand_over_names.h"
#include "core/paths.h"

using namespace win;

namespace {

constexpr DWORD kOldVersion = 1150;  // ERROR_OLD_WIN_VERSION

char16_t lower(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; }
Path folded(std::u16string_view text) {
  Path out(text);
  for (char16_t& c : out) c = lower(c);
  return out;
}

// Whether the file at `platform_path` is there as a file with `f`'s size
// and SHA-256: one of another size is not read. `present` (may be null)
// tells whether it is there at all.
bool matches(const Path& platform_path, const ManifestFile& f, bool* present = nullptr) {
  if (present != nullptr) *present = false;
  UniqueFile file(
      CreateFileW(platform_path.c_str(), GENERIC_READ, kShareAll, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN));
  if (!file.valid()) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileInformationByHandle(file.get(), &info) &&
      ((static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow) != f.size) {
    if (present != nullptr) *present = true;
    return false;
  }
  auto hash = Sha256::start();
  if (!hash.ok()) return false;
  std::uint64_t size = 0;
  const DWORD code = read_pieces(file.get(), [&](const std::uint8_t* data, DWORD n) -> DWORD {
    size += n;
    return hash->add(data, n).ok() ? 0 : ERROR_INVALID_DATA;
  });
  if (code != 0) return false;
  auto digest = hash->finish();
  if (!digest.ok()) return false;
  if (present != nullptr) *present = true;
  return size == f.size && *digest == f.sha256;
}

Path widen_ascii(std::string_view text) { return Path(text.begin(), text.end()); }

// What the fetch does with one file of the manifest.
enum class Plan { keep, reuse, replace, add, updater };

struct Planned {
  const ManifestFile* file;
  Plan plan;
};

DWORD code_of(const Error& e) { return error_code(e); }

}  // namespace

FetchRequest default_fetch_request() {
  FetchRequest r;
  r.retry_pause_ms = periods::kFetchRetryPauseMs;
  return r;
}

namespace kit {

DWORD fetch_update(const char16_t* install_dir, const FetchRequest& request, FetchOutcome* outcome) {
  if (outcome == nullptr) return ERROR_INVALID_PARAMETER;
  *outcome = {};
  auto dir = install_directory(install_dir);
  if (!dir.ok()) return code_of(dir.error());
  const std::u16string channel = request.channel.empty() ? std::u16string(kDefaultChannel) : request.channel;
  if (!is_channel_name(channel)) return ERROR_INVALID_PARAMETER;
  auto feed = parse_url(request.feed_url);
  if (!feed.ok()) return code_of(feed.error());
  if (!read_public_key_line(request.public_key).ok()) return ERROR_INVALID_PARAMETER;
  auto kit = kit_paths(*dir);
  if (!kit.ok()) return code_of(kit.error());
  if (const DWORD busy = busy_while_watched(*kit)) return busy;

  auto session = HttpSession::open(request.timeouts);
  if (!session.ok()) return code_of(session.error());
  DownloadControl control;
  control.cancelled = request.cancelled;
  control.retry_pause_ms = request.retry_pause_ms;

  // The manifest and its signature, verified before anything of it is read.
  auto bytes = download_to_memory(*session, url_in_folder(*feed, channel + u".json"), kMaxManifestBytes, control);
  if (!bytes.ok()) return code_of(bytes.error());
  auto signature =
      download_to_memory(*session, url_in_folder(*feed, channel + u".json.sig"), kMaxSignatureBytes, control);
  if (!signature.ok()) {
    return signature.error().has_code(ERROR_FILE_NOT_FOUND) ? kNoSignature : code_of(signature.error());
  }
  if (Status verified = verify_manifest_signature(*bytes, *signature, request.public_key); !verified.ok()) {
    return code_of(verified.error());
  }
  auto manifest = read_manifest(*bytes);
  if (!manifest.ok()) return code_of(manifest.error());
  outcome->version = manifest->version;

  // The version against the installed one: the caller's, else the kit's record.
  std::optional<Manifest> installed;
  if (auto recorded = read_installed_manifest(*kit)) {
    if (auto read = read_manifest(*recorded); read.ok()) installed = std::move(*read);
  }
  std::optional<std::string> installed_version = request.installed_version;
  if (!installed_version && installed) installed_version = installed->version;
  if (installed_version) {
    auto have = parse_version(*installed_version);
    if (!have.ok()) return ERROR_INVALID_PARAMETER;
    const int order = compare_versions(parse_version(manifest->version).value(), *have);
    if (order == 0) {
      outcome->up_to_date = true;
      return 0;
    }
    if (order < 0 && !request.allow_downgrade) return kOldVersion;
  }

  // What differs: each file of the manifest against its installed copy
  // and what an earlier fetch staged for it.
  std::vector<Planned> plans;
  std::vector<Path> targets;
  std::set<Path> named;
  std::uint64_t total = 0;
  for (const ManifestFile& f : manifest->files) {
    named.insert(folded(f.path));
    auto target = to_platform_path(join_path(*dir, f.path));
    if (!target.ok()) return code_of(target.error());
    targets.push_back(std::move(*target));
    plans.push_back({&f, Plan::add});
  }
  // The installed copies hashed several at once: most of a fetch's time
  // before its downloads is reading the install.
  auto plan_file = [&](std::size_t i) -> DWORD {
    if (request.cancelled && request.cancelled()) return ERROR_CANCELLED;
    const ManifestFile& f = *plans[i].file;
    const Path& target = targets[i];
    bool present = false;
    Plan plan = Plan::add;
    if (matches(target, f, &present)) {
      plan = Plan::keep;
    } else if (folded(f.path) == kUpdaterName) {
      plan = Plan::updater;
    } else if (present) {
      const std::size_t slash = target.rfind(u'\\');
      const Path staged = target.substr(0, slash + 1) + u"_new_" + target.substr(slash + 1);
      plan = matches(staged, f) ? Plan::reuse : Plan::replace;
    }
    plans[i].plan = plan;
    return 0;
  };
  if (const DWORD planned = run_jobs(plans.size(), request.parallelism, plan_file)) return planned;
  for (const Planned& p : plans) {
    if (p.plan == Plan::keep) ++outcome->files_kept;
    if (p.plan == Plan::reuse) ++outcome->files_reused;
  }

  // Downloads: a changed file straight into its stage; a new file and the
  // updater into the kit's downloads folder by their digest (whole files
  // only, reused by a later fetch), then staged from there.
  const Path downloads = join_path(kit->folder, u"downloads");
  std::vector<DownloadJob> jobs;
  std::vector<std::size_t> job_plans;  // per job: its plan's index
  std::vector<Path> cached;            // per plan: the downloaded file of a new file or the updater
  cached.resize(plans.size());
  for (std::size_t i = 0; i < plans.size(); ++i) {
    const Planned& p = plans[i];
    if (p.plan == Plan::keep || p.plan == Plan::reuse) continue;
    if (p.plan != Plan::replace) {
      if (Status made = ensure_plain_directory(kit->folder); !made.ok()) return code_of(made.error());
      if (Status made = ensure_plain_directory(downloads); !made.ok()) return code_of(made.error());
      cached[i] = join_path(downloads, widen_ascii(digest_hex(p.file->sha256)));
      if (matches(cached[i], *p.file)) {
        ++outcome->files_reused;
        continue;
      }
    }
    jobs.push_back(
        {url_in_folder(*feed, u"files/" + widen_ascii(digest_hex(p.file->sha256))), p.file->size, p.file->sha256});
    job_plans.push_back(i);
    total += p.file->size;
  }
  auto begin = [&](std::size_t job, update_stage** stage) -> DWORD {
    const std::size_t i = job_plans[job];
    if (plans[i].plan == Plan::replace) return stage_begin(dir->c_str(), plans[i].file->path.c_str(), stage);
    return begin_stage(*kit, downloads, cached[i], StageChecks{}, stage);
  };
  std::uint64_t done = 0;
  auto received = [&](std::uint64_t n) {
    done += n;
    if (request.progress) request.progress(done, total);
  };
  control.received = received;
  if (request.progress) request.progress(0, total);
  std::vector<DWORD> codes;
  const DWORD downloaded = download_all(*session, jobs, request.parallelism, control, begin, &codes);
  for (const DWORD c : codes) outcome->files_fetched += c == 0 ? 1 : 0;
  outcome->bytes_fetched = done;
  if (downloaded == ERROR_INVALID_DATA || downloaded == kErrorFileTooLarge) {
    // The feed sent other bytes than its signed manifest names: nothing of
    // it is kept. (After a network failure the whole stages stay, for the
    // next fetch to reuse.)
    for (std::size_t j = 0; j < jobs.size(); ++j) {
      if (codes[j] != 0) continue;
      const std::size_t i = job_plans[j];
      if (plans[i].plan != Plan::replace) {
        DeleteFileW(cached[i].c_str());
      } else if (auto target = to_platform_path(join_path(*dir, plans[i].file->path)); target.ok()) {
        const std::size_t slash = target->rfind(u'\\');
        DeleteFileW((target->substr(0, slash + 1) + u"_new_" + target->substr(slash + 1)).c_str());
      }
    }
    outcome->files_fetched = 0;
  }
  if (downloaded != 0) return downloaded;

  // The new files and the updater, staged from their downloads.
  for (std::size_t i = 0; i < plans.size(); ++i) {
    const Planned& p = plans[i];
    if (p.plan != Plan::add && p.plan != Plan::updater) continue;
    // The kit places files, not folders: those on a new file's way that
    // the install lacks are made here (no link followed on the way).
    for (std::size_t at = p.file->path.find(u'\\'); at != Path::npos; at = p.file->path.find(u'\\', at + 1)) {
      auto folder = to_platform_path(join_path(*dir, p.file->path.substr(0, at)));
      if (!folder.ok()) return code_of(folder.error());
      if (Status made = ensure_plain_directory(*folder); !made.ok()) return code_of(made.error());
    }
    const DWORD staged = p.plan == Plan::add ? stage_new_file(dir->c_str(), p.file->path.c_str(), cached[i].c_str(),
                                                              p.file->sha256.data())
                                             : stage_updater(dir->c_str(), cached[i].c_str(), p.file->sha256.data());
    // The download stays until the update ends done: a fetch again reuses it.
    if (staged != 0) return staged;
  }
  // The installed release's files that this one lacks.
  if (installed) {
    for (const ManifestFile& f : installed->files) {
      if (named.contains(folded(f.path))) continue;
      const DWORD dropped = stage_removal(dir->c_str(), f.path.c_str());
      if (dropped == ERROR_FILE_NOT_FOUND || dropped == ERROR_PATH_NOT_FOUND) continue;
      if (dropped != 0) return dropped;
      ++outcome->files_dropped;
    }
  }
  if (Status recorded = record_fetched_manifest(*kit, *bytes); !recorded.ok()) return code_of(recorded.error());
  // Nothing to stage: the install is that release already.
  const bool unchanged = std::all_of(plans.begin(), plans.end(), [](const Planned& p) { return p.plan == Plan::keep; });
  if (unchanged && outcome->files_dropped == 0) install_fetched_manifest(*kit);
  return 0;
}

}  // namespace kit
