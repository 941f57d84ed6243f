// The watcher's window on real Windows: standard controls only (STATIC,
// msctls_progress32, BUTTON), in the system's colours and message font at
// the window's own DPI, run by a thread of its own so that it answers the
// user whatever the watcher waits for.
//
// The kit's headers come first so that <windows.h>'s macros of the same
// names take over from here on (as in client/platform/win32/platform_win32.cpp).
#include "client/window/progress_window.h"
#include "client/base/boundary.h"
#include "client/base/periods.h"
#include "client/store/window_record.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <commctrl.h>

#include <algorithm>
#include <atomic>
#include <string>

namespace {

const WCHAR* wide(const std::u16string& text) { return reinterpret_cast<const WCHAR*>(text.c_str()); }

constexpr WCHAR kClassName[] = L"UpdateWatchWindow";
constexpr UINT kRefresh = WM_APP + 1;
constexpr UINT_PTR kCloseTimer = 1;
// The window shows once this long has passed since the updater announced
// its first file without its end, or once the watcher has taken the longer
// time without the updater getting that far (the check, the old version
// kept, the updater's start). An updater that has ended by then (the
// update is then settled at once) shows none.
constexpr ULONGLONG kShowAfterMs = periods::kWindowAfterFirstFileMs;
constexpr ULONGLONG kShowPreparingAfterMs = periods::kWindowAfterStartMs;
constexpr UINT kOutcomeMs = periods::kWindowOutcomeMs;

enum : int { kStatusId = 100, kProgressId, kFileId, kHoldersId };

// What the watcher has said so far; the window shows the latest.
struct Shown {
  ULONGLONG first_file_at = 0;  // when the updater announced its first file (0: not yet)
  bool updater_ended = false;
  std::size_t staged = 0;
  std::size_t replaced = 0;
  std::u16string file;
  std::u16string holders;
  bool finished = false;
  bool done = false;
  EndShown end;
};

// The calls of newer Windows versions, looked up where they exist (a
// per-monitor DPI from Windows 10 version 1607 on); null elsewhere, where
// the system DPI stands in.
struct DpiCalls {
  using ForWindow = UINT(WINAPI*)(HWND);
  using Metrics = BOOL(WINAPI*)(UINT, UINT, PVOID, UINT, UINT);
  using Adjust = BOOL(WINAPI*)(LPRECT, DWORD, BOOL, DWORD, UINT);
  ForWindow for_window = nullptr;
  Metrics metrics = nullptr;
  Adjust adjust = nullptr;
  DpiCalls() {
    HMODULE user32 = ::GetModuleHandleW(L"user32.dll");
    if (user32 == nullptr) return;
    for_window = reinterpret_cast<ForWindow>(reinterpret_cast<void*>(::GetProcAddress(user32, "GetDpiForWindow")));
    metrics =
        reinterpret_cast<Metrics>(reinterpret_cast<void*>(::GetProcAddress(user32, "SystemParametersInfoForDpi")));
    adjust = reinterpret_cast<Adjust>(reinterpret_cast<void*>(::GetProcAddress(user32, "AdjustWindowRectExForDpi")));
  }
};

const DpiCalls& dpi_calls() {
  static const DpiCalls calls;
  return calls;
}

UINT system_dpi() {
  HDC screen = ::GetDC(nullptr);
  const int dpi = screen == nullptr ? 96 : ::GetDeviceCaps(screen, LOGPIXELSY);
  if (screen != nullptr) ::ReleaseDC(nullptr, screen);
  return dpi > 0 ? static_cast<UINT>(dpi) : 96;
}

UINT window_dpi(HWND window) {
  if (dpi_calls().for_window != nullptr) {
    if (const UINT dpi = dpi_calls().for_window(window); dpi != 0) return dpi;
  }
  return system_dpi();
}

// The system's message font at `dpi` (the one dialogs and message boxes
// use, with the user's size and the high-contrast settings).
HFONT message_font(UINT dpi) {
  NONCLIENTMETRICSW metrics{};
  metrics.cbSize = sizeof metrics;
  if (dpi_calls().metrics != nullptr &&
      dpi_calls().metrics(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0, dpi)) {
    return ::CreateFontIndirectW(&metrics.lfMessageFont);
  }
  if (!::SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0)) return nullptr;
  metrics.lfMessageFont.lfHeight =
      ::MulDiv(metrics.lfMessageFont.lfHeight, static_cast<int>(dpi), static_cast<int>(system_dpi()));
  return ::CreateFontIndirectW(&metrics.lfMessageFont);
}

// A lock of the system's (no exception of the standard library's, which
// the kit does not throw).
class Lock {
 public:
  explicit Lock(SRWLOCK& lock) : lock_(lock) { ::AcquireSRWLockExclusive(&lock_); }
  ~Lock() { ::ReleaseSRWLockExclusive(&lock_); }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  SRWLOCK& lock_;
};

// comctl32.dll (version 6 through the program's manifest) from the system
// directory only, never from beside the program: it is not a known DLL.
bool load_common_controls() {
  HMODULE comctl = ::LoadLibraryExW(L"comctl32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (comctl == nullptr) return false;
  using Init = BOOL(WINAPI*)(const INITCOMMONCONTROLSEX*);
  auto init = reinterpret_cast<Init>(reinterpret_cast<void*>(::GetProcAddress(comctl, "InitCommonControlsEx")));
  INITCOMMONCONTROLSEX classes{sizeof classes, ICC_PROGRESS_CLASS | ICC_STANDARD_CLASSES};
  return init != nullptr && init(&classes);
}

class ProgressWindow final : public WatchView {
 public:
  ProgressWindow(const KitPaths& kit, std::u16string_view title) : kit_(kit), title_(window_title(title)) {
    // Without its thread the view shows nothing, and the update goes on.
    thread_ = ::CreateThread(nullptr, 0, &ProgressWindow::thread, this, 0, nullptr);
  }

  ~ProgressWindow() override {
    {
      Lock lock(mutex_);
      if (!shown_.finished) {
        shown_.finished = true;
        shown_.done = true;
      }
    }
    wake();
    if (thread_ != nullptr) {
      ::WaitForSingleObject(thread_, INFINITE);
      ::CloseHandle(thread_);
    }
  }

  ProgressWindow(const ProgressWindow&) = delete;
  ProgressWindow& operator=(const ProgressWindow&) = delete;

  void started(std::size_t staged) override {
    change([&](Shown& s) { s.staged = staged; });
  }
  void progress(std::size_t replaced) override {
    change([&](Shown& s) {
      s.replaced = replaced;
      if (s.first_file_at == 0) s.first_file_at = ::GetTickCount64();
    });
  }
  void updater_ended() override {
    change([&](Shown& s) { s.updater_ended = true; });
  }
  void waiting(const std::u16string& file, const std::u16string& holders) override {
    change([&](Shown& s) {
      s.file = file;
      s.holders = holders;
    });
  }
  bool cancel_requested() override { return cancel_.load(); }
  void finished(bool done, const EndShown& end) override {
    change([&](Shown& s) {
      s.finished = true;
      s.done = done;
      s.end = end;
    });
  }

 private:
  template <class F>
  void change(F&& f) {
    {
      Lock lock(mutex_);
      f(shown_);
    }
    wake();
  }

  // Tells the window (or the thread still waiting to make it) to look again.
  void wake() {
    ::WakeAllConditionVariable(&wake_);
    if (HWND window = window_.load(); window != nullptr) ::PostMessageW(window, kRefresh, 0, 0);
  }

  Shown snapshot() {
    Lock lock(mutex_);
    return shown_;
  }

  // The window's thread, with the kit's edge: what it throws (memory
  // exhausted) ends the window, not the watcher.
  static DWORD WINAPI thread(void* self) {
    return guarded([&] {
      static_cast<ProgressWindow*>(self)->run();
      return win::DWORD{0};
    });
  }

  // The window's thread: nothing while the update may still be quick,
  // nothing at all when it is over by then.
  void run() {
    {
      Lock lock(mutex_);
      const ULONGLONG created = ::GetTickCount64();
      for (;;) {
        if (shown_.finished || shown_.updater_ended) return;
        const ULONGLONG now = ::GetTickCount64();
        const ULONGLONG show_at = shown_.first_file_at != 0
                                      ? std::min(shown_.first_file_at + kShowAfterMs, created + kShowPreparingAfterMs)
                                      : created + kShowPreparingAfterMs;
        if (now >= show_at) break;
        ::SleepConditionVariableSRW(&wake_, &mutex_, static_cast<DWORD>(show_at - now), 0);
      }
    }
    if (!load_common_controls()) return;
    HINSTANCE instance = ::GetModuleHandleW(nullptr);
    WNDCLASSEXW cls{};
    cls.cbSize = sizeof cls;
    cls.lpfnWndProc = &ProgressWindow::procedure;
    cls.hInstance = instance;
    cls.hCursor = ::LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
    cls.hIcon = ::LoadIconW(nullptr, MAKEINTRESOURCEW(32512));      // IDI_APPLICATION
    cls.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_BTNFACE + 1));
    cls.lpszClassName = kClassName;
    if (::RegisterClassExW(&cls) == 0) return;
    HWND window =
        ::CreateWindowExW(0, kClassName, wide(title_), WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX,
                          CW_USEDEFAULT, CW_USEDEFAULT, 100, 100, nullptr, nullptr, instance, this);
    if (window == nullptr) return;
    place(window_dpi(window), nullptr);
    refresh();
    ::ShowWindow(window, SW_SHOWNORMAL);
    // In front once, when it appears; never kept on top.
    ::SetForegroundWindow(window);
    ::SetFocus(control(IDCANCEL));
    window_.store(window);
    (void)record_watch_window(kit_, ::GetCurrentProcessId(), reinterpret_cast<win::HWND>(window));
    refresh();
    MSG message;
    while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
      // Tab, Enter, Esc and the access keys as in a dialog.
      if (::IsDialogMessageW(window, &message)) continue;
      ::TranslateMessage(&message);
      ::DispatchMessageW(&message);
    }
    forget_watch_window(kit_);
    if (font_ != nullptr) ::DeleteObject(font_);
  }

  static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
      auto* self = static_cast<ProgressWindow*>(reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams);
      self->hwnd_ = window;
      ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    }
    auto* self = reinterpret_cast<ProgressWindow*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    if (self == nullptr) return ::DefWindowProcW(window, message, wparam, lparam);
    return self->handle(message, wparam, lparam);
  }

  HWND control(int id) const { return ::GetDlgItem(hwnd_, id); }

  LRESULT handle(UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
      case WM_CREATE:
        make_controls();
        return 0;
      case kRefresh:
        refresh();
        return 0;
      case WM_COMMAND:
        if (LOWORD(wparam) == IDCANCEL) cancel();
        return 0;
      case WM_CLOSE:
        cancel();
        return 0;
      case WM_TIMER:
        if (wparam == kCloseTimer) ::DestroyWindow(hwnd_);
        return 0;
      case WM_CTLCOLORSTATIC: {
        // The system's colours, which follow a high-contrast theme.
        HDC dc = reinterpret_cast<HDC>(wparam);
        ::SetTextColor(dc, ::GetSysColor(COLOR_BTNTEXT));
        ::SetBkColor(dc, ::GetSysColor(COLOR_BTNFACE));
        return reinterpret_cast<LRESULT>(::GetSysColorBrush(COLOR_BTNFACE));
      }
      case WM_DPICHANGED:
        place(HIWORD(wparam), reinterpret_cast<const RECT*>(lparam));
        return 0;
      case WM_SETTINGCHANGE:
      case WM_THEMECHANGED:
      case WM_SYSCOLORCHANGE:
        ::SendMessageW(control(kProgressId), message, wparam, lparam);
        place(window_dpi(hwnd_), nullptr, false);
        ::InvalidateRect(hwnd_, nullptr, TRUE);
        return 0;
      case WM_DESTROY:
        window_.store(nullptr);
        ::PostQuitMessage(0);
        return 0;
      default:
        if (message == kRaiseWindowMessage) {
          // The application was started again: this window is the update.
          if (::IsIconic(hwnd_)) ::ShowWindow(hwnd_, SW_RESTORE);
          ::SetForegroundWindow(hwnd_);
          return 0;
        }
        return ::DefWindowProcW(hwnd_, message, wparam, lparam);
    }
  }

  void make_controls() {
    HINSTANCE instance = ::GetModuleHandleW(nullptr);
    const auto make = [&](const WCHAR* cls, const WCHAR* text, DWORD style, int id) {
      ::CreateWindowExW(0, cls, text, WS_CHILD | WS_VISIBLE | style, 0, 0, 0, 0, hwnd_,
                        reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), instance, nullptr);
    };
    // The label before the bar names it for screen readers.
    make(L"STATIC", L"Preparing the update", SS_LEFT | SS_NOPREFIX, kStatusId);
    make(PROGRESS_CLASSW, L"", 0, kProgressId);
    make(L"STATIC", L"", SS_LEFT | SS_NOPREFIX | SS_PATHELLIPSIS, kFileId);
    make(L"STATIC", L"", SS_LEFT | SS_NOPREFIX, kHoldersId);
    make(L"BUTTON", L"Cancel", WS_TABSTOP | BS_DEFPUSHBUTTON, IDCANCEL);
  }

  // Lays the controls out for `dpi` with the message font of that DPI;
  // `suggested` (a DPI change) is where the system puts the window, else it
  // is centred on the work area of the monitor under the mouse pointer.
  void place(UINT dpi, const RECT* suggested, bool centre = true) {
    HFONT font = message_font(dpi);
    if (font != nullptr) {
      for (int id : {static_cast<int>(kStatusId), static_cast<int>(kProgressId), static_cast<int>(kFileId),
                     static_cast<int>(kHoldersId), IDCANCEL}) {
        ::SendMessageW(control(id), WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
      }
      if (font_ != nullptr) ::DeleteObject(font_);
      font_ = font;
    }
    int line = ::MulDiv(16, static_cast<int>(dpi), 96);
    if (HDC dc = ::GetDC(hwnd_); dc != nullptr) {
      HGDIOBJ old = ::SelectObject(dc, font_ != nullptr ? font_ : ::GetStockObject(DEFAULT_GUI_FONT));
      TEXTMETRICW metrics{};
      if (::GetTextMetricsW(dc, &metrics)) line = metrics.tmHeight + metrics.tmExternalLeading;
      ::SelectObject(dc, old);
      ::ReleaseDC(hwnd_, dc);
    }
    const auto px = [&](int dips) { return ::MulDiv(dips, static_cast<int>(dpi), 96); };
    const int margin = px(11);
    const int width = px(380);
    const int inner = width - 2 * margin;
    int y = margin;
    const auto put = [&](int id, int x, int w, int h) {
      ::SetWindowPos(control(id), nullptr, x, y, w, h, SWP_NOZORDER | SWP_NOACTIVATE);
    };
    put(kStatusId, margin, inner, line);
    y += line + px(6);
    put(kProgressId, margin, inner, px(15));
    y += px(15) + px(10);
    put(kFileId, margin, inner, line);
    y += line + px(4);
    put(kHoldersId, margin, inner, 2 * line);
    y += 2 * line + px(11);
    const int button_width = std::max(px(75), ::MulDiv(line, 5, 1));
    const int button_height = std::max(px(23), line + px(8));
    put(IDCANCEL, width - margin - button_width, button_width, button_height);
    y += button_height + margin;

    const DWORD style = static_cast<DWORD>(::GetWindowLongPtrW(hwnd_, GWL_STYLE));
    const DWORD ex_style = static_cast<DWORD>(::GetWindowLongPtrW(hwnd_, GWL_EXSTYLE));
    RECT frame{0, 0, width, y};
    if (dpi_calls().adjust != nullptr) {
      dpi_calls().adjust(&frame, style, FALSE, ex_style, dpi);
    } else {
      ::AdjustWindowRectEx(&frame, style, FALSE, ex_style);
    }
    const int frame_width = frame.right - frame.left;
    const int frame_height = frame.bottom - frame.top;
    if (suggested != nullptr) {
      ::SetWindowPos(hwnd_, nullptr, suggested->left, suggested->top, frame_width, frame_height,
                     SWP_NOZORDER | SWP_NOACTIVATE);
      return;
    }
    if (!centre) {
      ::SetWindowPos(hwnd_, nullptr, 0, 0, frame_width, frame_height, SWP_NOZORDER | SWP_NOACTIVATE | SWP_NOMOVE);
      return;
    }
    POINT pointer{};
    ::GetCursorPos(&pointer);
    MONITORINFO monitor{};
    monitor.cbSize = sizeof monitor;
    RECT work{0, 0, ::GetSystemMetrics(SM_CXSCREEN), ::GetSystemMetrics(SM_CYSCREEN)};
    if (::GetMonitorInfoW(::MonitorFromPoint(pointer, MONITOR_DEFAULTTOPRIMARY), &monitor)) work = monitor.rcWork;
    const int x = work.left + std::max(0L, (work.right - work.left - frame_width) / 2);
    const int top = work.top + std::max(0L, (work.bottom - work.top - frame_height) / 3);
    ::SetWindowPos(hwnd_, nullptr, x, top, frame_width, frame_height, SWP_NOZORDER | SWP_NOACTIVATE);
  }

  void set_text(int id, const std::u16string& text) {
    const int length = ::GetWindowTextLengthW(control(id));
    std::u16string now(static_cast<std::size_t>(length) + 1, u'\0');
    ::GetWindowTextW(control(id), reinterpret_cast<WCHAR*>(now.data()), length + 1);
    now.resize(static_cast<std::size_t>(length));
    if (now != text) ::SetWindowTextW(control(id), wide(text));
  }

  // Shows what the watcher said last.
  void refresh() {
    const Shown s = snapshot();
    if (s.finished && (s.done || s.end.headline.empty())) {
      ::DestroyWindow(hwnd_);
      return;
    }
    ::SendMessageW(control(kProgressId), PBM_SETRANGE32, 0, static_cast<LPARAM>(s.staged));
    // After the end the bar shows where the install stands (empty once the
    // old version is back), not how far the updater got.
    ::SendMessageW(control(kProgressId), PBM_SETPOS, static_cast<WPARAM>(s.finished ? s.end.replaced : s.replaced), 0);
    if (s.finished) {
      // The detail goes where the holders were: two lines, wrapped.
      set_text(kStatusId, s.end.headline);
      set_text(kFileId, {});
      set_text(kHoldersId, s.end.detail);
      set_text(IDCANCEL, u"Close");
      ::EnableWindow(control(IDCANCEL), TRUE);
      if (!closing_) {
        closing_ = true;
        ::SetTimer(hwnd_, kCloseTimer, kOutcomeMs, nullptr);
      }
      return;
    }
    if (cancel_.load()) {
      set_text(kStatusId, u"Cancelling: putting the old version back");
    } else if (s.staged > 0) {
      set_text(kStatusId, progress_text(s.replaced, s.staged));
    }
    set_text(kFileId, s.file.empty() ? std::u16string() : waiting_text(s.file));
    set_text(kHoldersId, s.holders);
  }

  // Cancel, Esc or the window closed: once the update is over this closes
  // the window; before, it stops the update (asking once first when files
  // have been replaced already, which the stop then puts back).
  void cancel() {
    Shown s = snapshot();
    if (s.finished) {
      ::DestroyWindow(hwnd_);
      return;
    }
    if (cancel_.load()) return;
    if (s.replaced > 0) {
      const std::u16string question =
          progress_text(s.replaced, s.staged) + u". Stop the update and put the old version back?";
      if (::MessageBoxW(hwnd_, wide(question), wide(title_), MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2) != IDYES) {
        return;
      }
      if (snapshot().finished) return;
    }
    cancel_.store(true);
    ::EnableWindow(control(IDCANCEL), FALSE);
    ::SetFocus(hwnd_);
    refresh();
  }

  const KitPaths kit_;
  const std::u16string title_;
  SRWLOCK mutex_ = SRWLOCK_INIT;
  CONDITION_VARIABLE wake_ = CONDITION_VARIABLE_INIT;
  Shown shown_;
  std::atomic<bool> cancel_{false};
  std::atomic<HWND> window_{nullptr};
  HWND hwnd_ = nullptr;  // the window's thread's own
  HFONT font_ = nullptr;
  bool closing_ = false;
  HANDLE thread_ = nullptr;
};

}  // namespace

std::unique_ptr<WatchView> open_progress_window(const KitPaths& kit, std::u16string_view title) {
  return std::make_unique<ProgressWindow>(kit, title);
}
