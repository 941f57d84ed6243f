// The central promise of a watched update, swept: the whole sequence (the
// lock, the keep step, the real updater's run, the judge, the rollback or
// the completion) stopped after each of its platform calls in turn, the
// process killed there or the machine switched off (losing the writes not
// flushed and the changes not written through, all of them or only some
// last ones), then a recovery: every stop ends with the whole new version
// or exactly what the install directory held before the hand-over. A
// recovery stopped in turn at each of its own calls is recovered again.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <set>
#include <string>

#include "tests/host/transaction_fixture.h"

namespace {

using namespace win;

struct Scenario {
  const char* name;
  bool fat;            // the install directory on a volume without hard links
  bool updater_fails;  // its second rename fails: status 101 after one file
};

// The scenario by its name in test output.
void PrintTo(const Scenario& s, std::ostream* out) { *out << s.name; }

// How a stopped process ends: killed (everything it did stays), or a power
// loss that keeps this many of the changes not yet durable.
struct Ending {
  bool power = false;
  std::size_t kept = 0;
};

class TransactionSweepTest : public TransactionTest {
 protected:
  void prepare(const Scenario& s) {
    SetUp();
    if (s.fat) fake::make_fat(u"C:");
    if (s.updater_fails) fake::fail("MoveFileExW", ERROR_ACCESS_DENIED).on(u"C:\\App\\bin\\_new_core.dll");
    fake::track_durability();
  }

  // The watched update as the watcher runs it.
  static void watched_update() {
    auto lock = take_install_lock(kit_of(kApp));
    if (!lock.ok()) return;
    auto journal = keep_old_version(kit_of(kApp));
    if (!journal.ok()) return;
    const DWORD status = run_updater();
    settle(kit_of(kApp), *journal, status, report_of_updater(), nullptr, nullptr);
  }

  // A new watcher after the stop: it takes the lock and recovers.
  static void recovery() {
    auto lock = take_install_lock(kit_of(kApp));
    if (!lock.ok()) return;
    (void)recover(kit_of(kApp), nullptr, nullptr);
  }

  // Runs `step` with a stop after `stop` calls (none: to its end); the
  // process is gone afterwards.
  static void stopped(void (*step)(), std::optional<std::size_t> stop) {
    if (stop) fake::stop_after(*stop);
    try {
      step();
    } catch (const fake::Stopped&) {
    }
    fake::end_process();
    // With the process, what it remembered is gone.
    forget_install_lock_names();
  }
  static void end(const Ending& ending) {
    if (ending.power) fake::power_loss(std::min(ending.kept, fake::pending_changes()));
  }

  // Whole: the new version with the records consumed, or the old one with
  // the new still staged and the records kept; no journal, nothing kept.
  // Returns whether it is the new one.
  bool expect_whole(const std::string& where) {
    const fake::Tree tree = install_tree();
    const bool is_new = tree == after_;
    EXPECT_TRUE(is_new || tree == before_) << where << "\n" << fake::utf8(join(tree));
    EXPECT_FALSE(fake::exists(u"C:\\App\\_update_kit\\journal")) << where;
    EXPECT_TRUE(kit_files(u"\\kept").empty()) << where;
    EXPECT_EQ(kit_files(u"\\pending").size(), is_new ? 0u : 3u) << where;
    return is_new;
  }

  static std::u16string join(const fake::Tree& tree) {
    std::u16string out;
    for (const auto& line : tree) out += line + u"\n";
    return out;
  }

  // Sweeps one scenario; counts the cases and how they ended.
  struct Count {
    std::size_t stops = 0, cases = 0, ended_new = 0, ended_old = 0, recovery_stops = 0;
  };
  Count sweep(const Scenario& s, bool stop_recoveries) {
    prepare(s);
    fake::clear_log();
    stopped(&watched_update, std::nullopt);
    const std::size_t calls = fake::log().size();
    EXPECT_EQ(expect_whole(s.name), !s.updater_fails);
    Count count;
    // States whose recovery has been stopped at each of its calls already.
    std::set<std::u16string> swept;
    for (std::size_t stop = 0; stop < calls; ++stop) {
      ++count.stops;
      prepare(s);
      stopped(&watched_update, stop);
      fake::clear_faults();  // the updater's failure is not the recovery's
      const auto at_stop = fake::save_file_system();
      const std::size_t pending = fake::pending_changes();
      for (std::size_t variant = 0; variant <= pending + 1; ++variant) {
        const Ending ending{variant > 0, variant > 0 ? variant - 1 : 0};
        const std::string where = std::string(s.name) + ": stop after call " + std::to_string(stop) + " of " +
                                  std::to_string(calls) +
                                  (ending.power ? ", power loss keeping " + std::to_string(ending.kept) : ", killed");
        fake::restore_file_system(*at_stop);
        end(ending);
        const auto ended = fake::save_file_system();
        fake::clear_log();
        stopped(&recovery, std::nullopt);
        ++count.cases;
        (expect_whole(where) ? count.ended_new : count.ended_old) += 1;
        if (!stop_recoveries || variant > 1) continue;
        // After a kill or a power loss that keeps nothing pending, the
        // recovery itself stopped after each of its calls (killed, or a
        // power loss), then a second one.
        fake::restore_file_system(*ended);
        if (!swept.insert(join(fake::read_tree(kApp)) + u"|" + join(fake::durable_tree(kApp))).second) continue;
        const std::size_t recovery_calls = fake::log().size();
        for (std::size_t inner = 0; inner < recovery_calls; ++inner) {
          for (const bool power : {false, true}) {
            fake::restore_file_system(*ended);
            stopped(&recovery, inner);
            end(Ending{power, 0});
            stopped(&recovery, std::nullopt);
            ++count.recovery_stops;
            expect_whole(where + ", recovery stopped after call " + std::to_string(inner) +
                         (power ? " with a power loss" : ""));
          }
        }
      }
    }
    return count;
  }
};

class TransactionSweep : public TransactionSweepTest, public ::testing::WithParamInterface<Scenario> {};

TEST_P(TransactionSweep, EveryStopEndsWholeAfterTheRecovery) {
  const Scenario& s = GetParam();
  const Count c = sweep(s, true);
  std::printf("[ sweep    ] %s: %zu stop points, %zu cases (%zu new, %zu old), %zu stopped recoveries\n", s.name,
              c.stops, c.cases, c.ended_new, c.ended_old, c.recovery_stops);
  std::fflush(stdout);
  if (!s.updater_fails) {
    EXPECT_GT(c.ended_new, 0u);
  }
  EXPECT_GT(c.ended_old, 0u);
}

INSTANTIATE_TEST_SUITE_P(Scenarios, TransactionSweep,
                         ::testing::Values(Scenario{"hard links, the updater succeeds", false, false},
                                           Scenario{"hard links, the updater fails part-way", false, true},
                                           Scenario{"FAT, the updater succeeds", true, false},
                                           Scenario{"FAT, the updater fails part-way", true, true}),
                         [](const ::testing::TestParamInfo<Scenario>& param) {
                           return std::string(param.param.fat ? "Fat" : "HardLinks") +
                                  (param.param.updater_fails ? "UpdaterFails" : "UpdaterSucceeds");
                         });

}  // namespace
