// A watched update on a disk that fills, swept: the whole of it (the
// hand-over, its watcher's keep, the real updater's run, the settle) with
// the install directory's volume full from after each of its platform
// calls in turn. Whenever the hand-over returned 0, the install directory
// ends with the whole old or the whole new version, the application is
// started exactly once (by the updater after a success, by the watcher
// after anything else, never beside a running new version), and an
// outcome on disk says which; the room taken ahead is given back. A
// hand-over that fails changes nothing and starts nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "client/api/kit.h"
#include "client/watch/watch.h"
#include "core/walk.h"
#include "tests/host/transaction_fixture.h"

namespace {

using namespace win;

struct Scenario {
  const char* name;
  bool updater_fails;  // its second rename fails: status 101 after one file
  bool fat;            // the install directory on a volume without hard links: the keep copies
};

void PrintTo(const Scenario& s, std::ostream* out) { *out << s.name; }

class FullDiskSweepTest : public TransactionTest, public ::testing::WithParamInterface<Scenario> {
 protected:
  void SetUp() override {
    TransactionTest::SetUp();
    fake::make_file(u"C:\\App\\update-stage.exe", "the kit's command");
    fake::make_file(u"C:\\Logs\\update.log", "earlier run\n");
    before_ = install_tree();
    after_.push_back(u"update-stage.exe=the kit's command");
    after_ = sorted(after_);
    std::vector<Path> staged;
    ASSERT_FALSE(find_staged_files(kApp, staged));
    first_target_ = staged.at(0);
    first_target_.erase(first_target_.find_last_of(u'\\') + 1, 5);  // "_new_"
    updater_ = 0;
    ran_ = false;
    hand_off_.reset();
    const Scenario& s = GetParam();
    if (s.fat) fake::make_fat(u"C:");
    if (s.updater_fails) fake::fail("MoveFileExW", ERROR_ACCESS_DENIED).on(u"C:\\App\\bin\\_new_core.dll");
    // The updater waits at the held target until the watcher lets it go;
    // the watcher's copy receives the handles it takes over.
    fake::on_process_start([this](const fake::ProcessRequest& request) {
      const std::u16string app = request.application.value_or(u"");
      if (app.ends_with(u"\\update.exe")) {
        updater_ = request.id;
        fake::keep_running();
      } else if (app.find(u"\\update-watch-") != std::u16string::npos) {
        hand_off_ = inherited_hand_off(request.command_line.value_or(u""));
      }
    });
    fake::on_pause([this] {
      if (updater_ == 0 || ran_ || !first_target_free()) return;
      ran_ = true;
      run_real_updater();
      fake::end_running(updater_);
    });
  }
  void TearDown() override {
    fake::on_pause({});
    fake::on_process_start({});
    TransactionTest::TearDown();
  }

  bool first_target_free() const {
    UniqueFile probe(CreateFileW(first_target_.c_str(), GENERIC_WRITE, kShareAll, OPEN_EXISTING, 0));
    return probe.valid();
  }

  static HANDLE open_shared_log() {
    return CreateFileW(u"C:\\Logs\\update.log", FILE_APPEND_DATA, kShareAll, OPEN_EXISTING, 0);
  }
  // The real updater in the started process; its lines go to the log as
  // far as the disk takes them.
  static void run_real_updater() {
    const DWORD status = run_updater();
    UniqueFile log(open_shared_log());
    const std::string lines = fake::stdout_text() + fake::stderr_text();
    DWORD written = 0;
    (void)WriteFile(log.get(), lines.data(), static_cast<DWORD>(lines.size()), &written);
    fake::set_exit_code(status);
  }

  // The four handles of the watcher's " --updater L,H,J,U,N", as its own.
  static std::optional<UpdaterHandOff> inherited_hand_off(const std::u16string& command_line) {
    const std::size_t at = command_line.find(u" --updater ");
    if (at == std::u16string::npos) return std::nullopt;
    std::vector<std::uint64_t> values;
    const std::string text = fake::utf8(command_line.substr(at + 11));
    for (std::size_t start = 0; start <= text.size();) {
      const std::size_t comma = std::min(text.find(',', start), text.size());
      values.push_back(std::stoull(text.substr(start, comma - start)));
      start = comma + 1;
    }
    if (values.size() != 5) return std::nullopt;
    UpdaterHandOff hand_off;
    HANDLE* handles[] = {&hand_off.lock, &hand_off.held, &hand_off.job, &hand_off.updater};
    for (std::size_t i = 0; i < 4; ++i) {
      const HANDLE given = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(values[i]));
      if (!DuplicateHandle(GetCurrentProcess(), given, GetCurrentProcess(), handles[i], 0, FALSE,
                           DUPLICATE_SAME_ACCESS)) {
        return std::nullopt;
      }
    }
    hand_off.log_at = static_cast<std::int64_t>(values[4]);
    return hand_off;
  }

  // The hand-over, then its watcher (a watcher that starts the updater
  // itself when the hand-over could not hold the first target); the
  // hand-over's code.
  DWORD hand_over_and_watch() {
    const DWORD code = kit::hand_over_watched(kApp, u"mirn.exe", u"C:\\Logs\\update.log");
    if (code != 0) return code;
    UniqueFile log(open_shared_log());
    WatchSettings settings;
    settings.hand_off = hand_off_;
    if (!hand_off_) {
      // The watcher starts the updater: it runs at once.
      fake::on_process_start([](const fake::ProcessRequest& request) {
        if (request.application.value_or(u"").ends_with(u"\\update.exe")) run_real_updater();
      });
    }
    (void)run_watcher(kApp, u"mirn.exe", log.get(), nullptr, settings);
    return 0;
  }

  // The application's starts: its command lines.
  static std::vector<std::u16string> app_starts() {
    std::vector<std::u16string> lines;
    for (const auto& p : fake::processes()) {
      if (p.application && p.application->ends_with(u"\\mirn.exe") && p.command_line) lines.push_back(*p.command_line);
    }
    return lines;
  }

  // The install without the watcher's copy.
  fake::Tree install_without_copies() {
    fake::Tree tree = install_tree();
    std::erase_if(tree, [](const std::u16string& name) { return name.starts_with(u"update-watch-"); });
    return tree;
  }

  struct Count {
    std::size_t cases = 0, refused = 0, ended_new = 0, ended_old = 0;
  };

  // One case: the disk full after `fill` calls (none: never).
  void run_case(std::optional<std::size_t> fill, Count& count, const std::string& where) {
    TearDown();
    SetUp();
    fake::clear_log();
    if (fill) fake::fill_disk_after(u"C:", *fill);
    const DWORD code = hand_over_and_watch();
    ++count.cases;
    const fake::Tree tree = install_without_copies();
    if (code != 0) {
      ++count.refused;
      EXPECT_EQ(tree, before_) << where << ": a failed hand-over changed the install";
      EXPECT_EQ(app_starts(), std::vector<std::u16string>{}) << where;
      EXPECT_FALSE(ran_) << where << ": the updater ran after a failed hand-over";
      return;
    }
    const bool is_new = tree == after_;
    EXPECT_TRUE(is_new || tree == before_) << where << ": neither the whole old nor the whole new version";
    (is_new ? count.ended_new : count.ended_old) += 1;
    const auto starts = app_starts();
    EXPECT_EQ(starts.size(), 1u) << where << ": the application's starts";
    if (starts.size() == 1 && is_new) {
      EXPECT_EQ(starts[0], u"\"C:\\App\\mirn.exe\"") << where;
    } else if (starts.size() == 1) {
      EXPECT_TRUE(starts[0].starts_with(u"\"C:\\App\\mirn.exe\" --update-failed=")) << where << fake::utf8(starts[0]);
    }
    const auto outcome = read_outcome(kit_of(kApp));
    ASSERT_TRUE(outcome.ok()) << where << ": no outcome";
    EXPECT_EQ(outcome->result, is_new ? OutcomeResult::done : OutcomeResult::rolled_back) << where;
    EXPECT_FALSE(fake::exists(u"C:\\App\\_update_kit\\journal")) << where;
    EXPECT_EQ(kit_files(u"\\kept"), std::vector<std::u16string>{}) << where;
    std::vector<std::u16string> files = kit_files(u"");
    std::erase_if(files, [](const std::u16string& name) { return name.ends_with(u".reserve"); });
    EXPECT_EQ(kit_files(u"").size(), files.size()) << where << ": the room taken ahead stays";
    if (::testing::Test::HasFailure() && std::getenv("FULL_DISK_DEBUG") != nullptr) {
      for (const auto& f : kit_files(u"")) std::printf("  kit: %s\n", fake::utf8(f).c_str());
      for (const auto& f : tree) std::printf("  tree: %s\n", fake::utf8(f).c_str());
      std::printf("%s\n", fake::content(u"C:\\Logs\\update.log").value_or("").c_str());
    }
  }

  Path first_target_;
  DWORD updater_ = 0;
  bool ran_ = false;
  std::optional<UpdaterHandOff> hand_off_;
};

TEST_P(FullDiskSweepTest, AFullDiskAtAnyCallLeavesOneWholeVersionOneStartAndAnOutcome) {
  const Scenario& s = GetParam();
  Count count;
  run_case(std::nullopt, count, std::string(s.name) + ", without a full disk");
  const std::size_t calls = fake::log().size();
  ASSERT_EQ(count.ended_new, s.updater_fails ? 0u : 1u);
  for (std::size_t fill = 0; fill <= calls; ++fill) {
    run_case(
        fill, count,
        std::string(s.name) + ", the disk full after call " + std::to_string(fill) + " of " + std::to_string(calls));
    if (HasFatalFailure()) return;
  }
  std::printf("[ sweep    ] %s: %zu calls, %zu cases (%zu refused, %zu new, %zu old)\n", s.name, calls, count.cases,
              count.refused, count.ended_new, count.ended_old);
  std::fflush(stdout);
  EXPECT_GT(count.refused, 0u);
  EXPECT_GT(count.ended_old, 0u);
  if (!s.updater_fails) {
    EXPECT_GT(count.ended_new, 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(Scenarios, FullDiskSweepTest,
                         ::testing::Values(Scenario{"the updater succeeds", false, false},
                                           Scenario{"the updater fails part-way", true, false},
                                           Scenario{"FAT, the updater succeeds", false, true}),
                         [](const ::testing::TestParamInfo<Scenario>& param) {
                           return std::string(param.param.fat ? "Fat" : "HardLinks") +
                                  (param.param.updater_fails ? "UpdaterFails" : "UpdaterSucceeds");
                         });

}  // namespace
