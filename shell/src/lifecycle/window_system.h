// What the application's lifecycle needs from a platform backend: its event
// loop, the main window with the interface's web view, and a timer. The GTK
// backend implements it in platform/gtk/; tests implement it with a fake.
//
// Every call is made on the main thread except `wake`, which any thread may
// call. Nothing here fails: a call that has nothing to act on (no window yet,
// no web view) does nothing.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace lumenary {

class AppLifecycle;

class WindowSystem {
 public:
  virtual ~WindowSystem() = default;

  // Runs the event loop until `quit`, calling `app.activate()` for every
  // launch that reaches this instance (the first start included). Returns the
  // loop's exit status.
  virtual int run(AppLifecycle& app) = 0;
  virtual void quit() = 0;
  // Any thread: makes the loop call `app.main_loop().run_pending()` soon.
  // Never runs work itself.
  virtual void wake() = 0;
  // Called once after the loop ended and every service is gone: the windows
  // and the application object go.
  virtual void release() = 0;

  virtual bool has_main_window() const = 0;
  // Creates the main window, loads `start_url` into its web view and shows it.
  virtual void open_main_window(const std::string& start_url) = 0;
  // Shows and focuses the main window, also when the window system withdrew it.
  virtual void focus_main_window() = 0;
  // Every window disappears at once; the web views keep running.
  virtual void hide_all_windows() = 0;
  virtual void toggle_maximize() = 0;
  // Runs `script` in the main web view's page, named `source_name` in the
  // page's error reports when not empty; failures are ignored.
  virtual void evaluate_script(const std::string& script, const std::string& source_name) = 0;
  // Calls `fire` once on the main thread after `delay`, unless the loop ended first.
  virtual void start_timer(std::chrono::milliseconds delay, std::function<void()> fire) = 0;
};

}  // namespace lumenary
