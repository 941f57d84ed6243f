// The watcher's window on the in-memory Windows: a view that records what
// the watcher told it, and cancels when a test says so.
#include "client/window/progress_window.h"
#include "tests/host/fake_windows.h"

namespace {

// Stands in for the watcher's window by writing what each view is told into a list of records that
// the test reads back through views(). open_progress_window adds a record and hands out a view
// that knows its record by index. One cancel flag is shared by all views.
std::vector<fake::ViewRecord>& records() {
  static std::vector<fake::ViewRecord> r;
  return r;
}
bool& cancelling() {
  static bool c = false;
  return c;
}

class RecordingView final : public WatchView {
 public:
  explicit RecordingView(std::size_t index) : index_(index) {}
  void started(std::size_t staged) override { record().staged = staged; }
  void progress(std::size_t replaced) override { record().progress.push_back(replaced); }
  void waiting(const std::u16string& file, const std::u16string& holders) override {
    record().waiting.emplace_back(file, holders);
  }
  bool cancel_requested() override { return cancelling(); }
  void updater_ended() override { record().updater_ended = true; }
  void finished(bool done, const EndShown& end) override {
    record().finished = true;
    record().done = done;
    record().headline = end.headline;
    record().detail = end.detail;
    record().end_replaced = end.replaced;
  }

 private:
  // Looks the record up on every call: a later push_back may move the vector's elements, so a kept
  // reference would dangle. The index holds until clear_views empties the list.
  fake::ViewRecord& record() { return records()[index_]; }
  std::size_t index_;
};

}  // namespace

namespace fake {

const std::vector<ViewRecord>& views() { return records(); }
void clear_views() {
  // Also drops the cancel flag, so one test's cancel does not reach the next test's windows.
  records().clear();
  cancelling() = false;
}
void cancel_views(bool cancel) { cancelling() = cancel; }

}  // namespace fake

std::unique_ptr<WatchView> open_progress_window(const KitPaths& kit, std::u16string_view title) {
  const Path& install_dir = kit.install_dir;
  fake::ViewRecord record;
  record.install_dir = install_dir;
  record.title = std::u16string(title);
  records().push_back(std::move(record));
  return std::make_unique<RecordingView>(records().size() - 1);
}
