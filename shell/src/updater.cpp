/*
 * Checks an update origin for a newer version, downloads and verifies its package, and installs it
 * beside the running one. updater_config_from_environment supplies the settings, Updater::check
 * yields an offer, and Updater::download_and_install fetches it, checks the signature and passes
 * the file to install_package. That function unpacks into a temporary folder, renames it to the
 * version name and then switches the `current` link, so the link changes only once a complete
 * folder is in place. The previous version stays until prune_after_successful_start runs in the
 * new one. A raised StopSignal ends the network waits and is also handed to the tar run.
 */
#include "updater.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "app_version.h"
#include "build_settings.h"
#include "child_process.h"
#include "file_util.h"
#include "minisign.h"
#include "relaunch.h"

namespace lumenary {
namespace fs = std::filesystem;

namespace {

constexpr size_t kManifestLimit = 1 << 20;

std::string env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// Version folders are named after the version, so it must be a plain name.
bool usable_version_name(const std::string& version) {
  // Refusing a leading dot rules out "." and ".." and keeps version folders apart from the
  // ".incoming-" and ".current-" names. A slash is not in the allowed set, so the name cannot lead
  // out of the root.
  if (version.empty() || version.size() > 64 || version[0] == '.') return false;
  for (char c : version) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              c == '.' || c == '-' || c == '+';
    if (!ok) return false;
  }
  return true;
}

struct HeadWait {
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
  std::optional<HttpResponseHead> head;
  std::string error;
};

// Starts a GET and waits for its response head.
std::variant<std::shared_ptr<HttpTransfer>, UpdateFailure> open_get(HttpClient& http,
                                                                    const std::string& url,
                                                                    HttpResponseHead& head_out,
                                                                    const StopSignal* stop) {
  // Shared ownership keeps this state valid for a callback that runs after a cancelled open_get
  // has returned.
  auto wait = std::make_shared<HeadWait>();
  HttpRequest request;
  request.url = url;
  auto transfer =
      http.start(request, [wait](const HttpResponseHead* head, const std::string& error) {
        std::lock_guard lock(wait->mutex);
        if (head) wait->head = *head;
        wait->error = error;
        wait->done = true;
        wait->changed.notify_all();
      });
  std::unique_lock lock(wait->mutex);
  while (!wait->done) {
    // Wakes at least every 100 ms to look at the stop signal, which does not notify this condition
    // variable.
    wait->changed.wait_for(lock, std::chrono::milliseconds(100));
    if (stop && stop->raised() && !wait->done) {
      transfer->cancel();
      return UpdateFailure{"the update was cancelled"};
    }
  }
  if (!wait->head) return UpdateFailure{"could not reach the update server: " + wait->error};
  if (wait->head->status != 200) {
    transfer->cancel();
    return UpdateFailure{"the update server answered " + std::to_string(wait->head->status) +
                         " for " + url};
  }
  head_out = *wait->head;
  return transfer;
}

// Gives nothing when the header is absent or not wholly a number: "123x" parses 3 of its 4
// characters and is skipped. The value serves only as the total in the kStarted event, so the
// download works without it.
std::optional<uint64_t> content_length(const HttpResponseHead& head) {
  for (const auto& [name, value] : head.headers) {
    if (name.size() != 14) continue;
    std::string lower;
    for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower != "content-length") continue;
    try {
      size_t used = 0;
      unsigned long long length = std::stoull(value, &used);
      if (used == value.size()) return length;
    } catch (...) {
    }
  }
  return std::nullopt;
}

bool is_executable_file(const fs::path& path) {
  struct stat info {};
  // lstat does not follow links, so a symbolic link in the package does not count as an
  // executable.
  if (::lstat(path.c_str(), &info) != 0) return false;
  return S_ISREG(info.st_mode) && (info.st_mode & S_IXUSR) && info.st_size > 0;
}

// Cancels a transfer once the stop signal is raised, so a stalled server never
// keeps a quitting application waiting on a blocked read.
class CancelOnStop {
 public:
  // Without a stop signal no thread starts. The lambda holds its own reference to the transfer,
  // and the thread starts in the body, after done_ is initialised.
  CancelOnStop(const StopSignal* stop, std::shared_ptr<HttpTransfer> transfer) {
    if (stop == nullptr) return;
    watcher_ = std::thread([this, stop, transfer] {
      while (!done_.load()) {
        if (stop->wait_for(std::chrono::milliseconds(100))) {
          transfer->cancel();
          return;
        }
      }
    });
  }
  ~CancelOnStop() {
    // The watcher sees done_ after its current wait, so destruction can take about 100 ms; the
    // join keeps it from touching a destroyed done_.
    done_ = true;
    if (watcher_.joinable()) watcher_.join();
  }

 private:
  std::atomic<bool> done_{false};
  std::thread watcher_;
};

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

// The unpack folder and the new link of an install that was stopped.
bool is_install_leftover(const std::string& name) {
  return name.rfind(".incoming-", 0) == 0 || name.rfind(".current-", 0) == 0;
}

}  // namespace

// /r/0.4.0/app gives /r if /r/current is a symbolic link. Other layouts give an empty path, which
// makes download_and_install refuse.
fs::path install_root_of(const fs::path& executable) {
  const fs::path version_dir = executable.parent_path();
  const fs::path root = version_dir.parent_path();
  if (version_dir.empty() || root.empty()) return {};
  std::error_code error;
  if (!fs::is_symlink(root / "current", error)) return {};
  return root;
}

UpdaterConfig updater_config_from_environment() {
  UpdaterConfig config;
  config.origin = std::string(build_settings::kUpdateEndpointOrigin);
  config.public_key_setting = std::string(build_settings::kUpdatePublicKey);
  config.current_version = std::string(app_version());
  if (env_or_empty("LUMENARY_TEST_MODE") == "1") {
    config.allow_loopback_http = true;
    if (auto origin = env_or_empty("LUMENARY_TEST_UPDATE_ORIGIN"); !origin.empty()) {
      config.origin = origin;
    }
    if (auto key = env_or_empty("LUMENARY_TEST_UPDATE_PUBLIC_KEY"); !key.empty()) {
      config.public_key_setting = key;
    }
  }
  fs::path cache;
  // A relative XDG_CACHE_HOME is ignored in favour of HOME; with neither usable no cache folder is
  // set, and download_and_install refuses.
  if (auto xdg = env_or_empty("XDG_CACHE_HOME"); !xdg.empty() && xdg[0] == '/') {
    cache = xdg;
  } else if (auto home = env_or_empty("HOME"); !home.empty()) {
    cache = fs::path(home) / ".cache";
  }
  if (!cache.empty()) config.cache_directory = cache / "lumenary" / "updates";
  if (auto executable = running_executable(); auto* path = std::get_if<fs::path>(&executable)) {
    config.install_root = install_root_of(*path);
    // /proc/self/exe names the resolved file, so this is the version folder, such as 0.4.0, and
    // not `current`; pruning compares against it.
    if (!config.install_root.empty()) config.running_folder = path->parent_path().filename();
  }
  return config;
}

bool version_directory_complete(const fs::path& directory) {
  for (const char* name : kUpdateExecutables) {
    if (!is_executable_file(directory / name)) return false;
  }
  return true;
}

std::optional<UpdateFailure> install_package(const fs::path& package, const fs::path& root,
                                             const std::string& version, const StopSignal* stop,
                                             const InstallStepHook& hook) {
  // A hook that returns false stops the install right after that step and leaves the files as they
  // are, as if the process had ended there.
  auto stopped_after = [&](InstallStep step) { return hook && !hook(step); };
  if (!usable_version_name(version)) {
    return UpdateFailure{"the update's version \"" + version + "\" cannot name a folder"};
  }
  // A folder of our own beside the version folders, so the final rename stays
  // on one file system.
  std::string pattern = (root / ".incoming-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) {
    return UpdateFailure{"could not prepare the update in " + root.string() + ": " +
                         os_error_text(errno)};
  }
  // Taken only now, because mkdtemp has replaced the X characters in `pattern`.
  const fs::path incoming = pattern;
  ChildSpec tar;
  tar.search_path = true;
  tar.argv = {"tar",    "--extract",      "--gzip",      "--no-same-owner",
              "--file", package.string(), "--directory", incoming.string()};
  ChildRun run = run_child(tar, true, stop);
  if (!run.succeeded()) {
    remove_quietly(incoming);
    std::string detail = std::string(trim_white_space(run.out));
    if (!run.started) detail = "tar could not be started: " + os_error_text(run.error);
    return UpdateFailure{"could not unpack the update package" +
                         (detail.empty() ? std::string() : ": " + detail)};
  }
  if (stopped_after(InstallStep::kUnpacked)) return UpdateFailure{"stopped"};

  // Checked before the rename, so a package that lacks a program never gets a version name.
  if (!version_directory_complete(incoming)) {
    remove_quietly(incoming);
    return UpdateFailure{
        "the update package is incomplete: it must hold lumenary-desktop, "
        "lumenary-watch and lumenary"};
  }
  if (stopped_after(InstallStep::kChecked)) return UpdateFailure{"stopped"};

  const fs::path target = root / version;
  std::error_code error;
  // An unreadable link sets `error` and skips this test. The link may hold a bare name, as written
  // below, or a full path, so both forms are compared; going on would delete the folder that
  // `current` points to.
  const fs::path active = fs::read_symlink(root / "current", error);
  if (!error && (active == version || active == target)) {
    remove_quietly(incoming);
    return UpdateFailure{"version " + version + " is already the installed one"};
  }
  // A folder of that name is left from an earlier install that was never
  // switched to; it is not in use, so it is replaced.
  remove_quietly(target);
  if (::rename(incoming.c_str(), target.c_str()) != 0) {
    // Saved first, because the clean-up can overwrite errno.
    int failure = errno;
    remove_quietly(incoming);
    return UpdateFailure{"could not move the update into place: " + os_error_text(failure)};
  }
  if (stopped_after(InstallStep::kMoved)) return UpdateFailure{"stopped"};

  const fs::path link = root / (".current-" + std::to_string(::getpid()));
  ::unlink(link.c_str());
  // The link holds just the version name, so it resolves relative to `root`. It gets a temporary
  // name because symlink cannot replace an existing file.
  if (::symlink(version.c_str(), link.c_str()) != 0) {
    return UpdateFailure{"could not link the new version: " + os_error_text(errno)};
  }
  if (stopped_after(InstallStep::kLinkCreated)) return UpdateFailure{"stopped"};
  // rename replaces `current` in one step: a start at any moment finds either the old version or
  // the new one.
  if (::rename(link.c_str(), (root / "current").c_str()) != 0) {
    int failure = errno;
    ::unlink(link.c_str());
    return UpdateFailure{"could not switch to the new version: " + os_error_text(failure)};
  }
  // Flushes the directory so that the switch survives a power loss. A failure is ignored, since
  // the switch has already happened.
  if (int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  if (stopped_after(InstallStep::kSwitched)) return UpdateFailure{"stopped"};

  // Leftovers of stopped installs go; the previous version stays until the new
  // one has started.
  for (const auto& entry : fs::directory_iterator(root, error)) {
    if (is_install_leftover(entry.path().filename().string())) remove_quietly(entry.path());
  }
  if (stopped_after(InstallStep::kPruned)) return UpdateFailure{"stopped"};
  return std::nullopt;
}

// Deletes the other versions, but only when `current` points to the folder this process runs from.
// With 0.4.0 running and `current` at 0.5.0 nothing goes, since 0.5.0 has not started yet. The
// returned paths are those it tried to remove; remove_quietly hides failures.
std::vector<fs::path> prune_after_successful_start(const fs::path& root,
                                                   const std::string& running_folder) {
  std::vector<fs::path> removed;
  if (root.empty() || running_folder.empty()) return removed;
  std::error_code error;
  if (!fs::is_symlink(root / "current", error)) return removed;
  const fs::path active = fs::read_symlink(root / "current", error);
  if (error || active.filename() != running_folder) return removed;
  for (const auto& entry : fs::directory_iterator(root, error)) {
    const std::string name = entry.path().filename().string();
    if (name == running_folder || name == "current") continue;
    std::error_code kind_error;
    // Only a real directory whose name is a valid version qualifies, so a folder such as "notes"
    // is kept. Comparing the name with itself is just a validity test.
    const bool version_folder = entry.is_directory(kind_error) && !entry.is_symlink(kind_error) &&
                                usable_version_name(name) &&
                                compare_versions(name, name).has_value();
    if (version_folder || is_install_leftover(name)) {
      remove_quietly(entry.path());
      removed.push_back(entry.path());
    }
  }
  return removed;
}

void Updater::prune_after_successful_start() const {
  // The namespace is needed: the member of the same name would otherwise hide the free function.
  lumenary::prune_after_successful_start(config_.install_root, config_.running_folder);
}

Updater::Updater(HttpClient& http, UpdaterConfig config)
    : http_(http), config_(std::move(config)) {}

// Three outcomes: an offer, an empty optional when the origin has nothing newer, or a failure.
std::variant<std::optional<UpdateOffer>, UpdateFailure> Updater::check(const StopSignal* stop) {
  std::string origin = config_.origin;
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  if (origin.empty()) return UpdateFailure{"no update server is configured"};
  const std::string url = origin + "/latest.json";
  if (!update_url_allowed(url, config_.allow_loopback_http)) {
    return UpdateFailure{"the update server must be reached over https"};
  }
  HttpResponseHead head;
  auto opened = open_get(http_, url, head, stop);
  if (auto* failure = std::get_if<UpdateFailure>(&opened)) return *failure;
  auto transfer = std::get<std::shared_ptr<HttpTransfer>>(opened);
  // From here a raised stop signal cancels the transfer, which is what ends a blocked read below.
  CancelOnStop cancel_on_stop(stop, transfer);
  std::string body;
  char buffer[16384];
  for (;;) {
    auto result = transfer->read(buffer, sizeof(buffer));
    if (result.status == HttpTransfer::ReadStatus::kEnd) break;
    if (result.status == HttpTransfer::ReadStatus::kFailed) {
      return UpdateFailure{"could not read the update manifest: " + result.error};
    }
    body.append(buffer, result.size);
    // Tested after each append, so the body passes the limit by at most one 16,384-byte buffer.
    if (body.size() > kManifestLimit) {
      transfer->cancel();
      return UpdateFailure{"the update manifest is too large"};
    }
  }
  auto parsed = parse_update_manifest(body);
  if (auto* failure = std::get_if<ManifestFailure>(&parsed)) return UpdateFailure{failure->message};
  UpdateOffer offer = std::get<UpdateOffer>(std::move(parsed));
  auto order = compare_versions(offer.version, config_.current_version);
  if (!order) return UpdateFailure{"the running version cannot be compared with the offer"};
  // Equal or lower is no update: with 0.4.0 running, an offer of 0.4.0-rc.1 compares as -1 and is
  // dropped.
  if (*order <= 0) return std::optional<UpdateOffer>();
  return std::optional<UpdateOffer>(std::move(offer));
}

// Address, version name, key and cache folder are checked first, so a bad setting costs no
// download. Events then come in order: kStarted with the total if known, kProgress with the size
// of each chunk rather than a running sum, and kFinished once the file is written, still before
// the signature check.
std::optional<UpdateFailure> Updater::download_and_install(const UpdateOffer& offer,
                                                           const UpdateEventSink& on_event,
                                                           const StopSignal* stop,
                                                           const InstallStepHook& hook) {
  if (config_.install_root.empty()) {
    return UpdateFailure{
        "this copy of Lumenary is not installed per user, so it cannot update "
        "itself"};
  }
  // `check` tests only the manifest's address, so the package address found inside it needs its
  // own test.
  if (!update_url_allowed(offer.url, config_.allow_loopback_http)) {
    return UpdateFailure{"the update package must be downloaded over https"};
  }
  if (!usable_version_name(offer.version)) {
    return UpdateFailure{"the update's version \"" + offer.version + "\" cannot name a folder"};
  }
  auto key = minisign::parse_public_key_setting(config_.public_key_setting);
  if (auto* failure = std::get_if<minisign::Failure>(&key)) {
    return UpdateFailure{"the update public key is unusable: " + failure->message};
  }
  if (config_.cache_directory.empty()) return UpdateFailure{"no cache folder for the download"};
  std::error_code error;
  fs::create_directories(config_.cache_directory, error);
  if (error) {
    return UpdateFailure{"could not create " + config_.cache_directory.string() + ": " +
                         error.message()};
  }
  // The process id keeps two running copies from writing to the same file.
  const fs::path package = config_.cache_directory / ("lumenary-" + offer.version + "-" +
                                                      std::to_string(::getpid()) + ".tar.gz");

  HttpResponseHead head;
  auto opened = open_get(http_, offer.url, head, stop);
  if (auto* failure = std::get_if<UpdateFailure>(&opened)) return *failure;
  auto transfer = std::get<std::shared_ptr<HttpTransfer>>(opened);
  CancelOnStop cancel_on_stop(stop, transfer);
  int fd = ::open(package.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    transfer->cancel();
    return UpdateFailure{"could not write " + package.string() + ": " + os_error_text(errno)};
  }
  // Common exit for errors once the file is open: it ends the transfer and deletes the partial
  // package. An fd of -1 means there is nothing to close.
  auto fail = [&](std::string message) {
    transfer->cancel();
    if (fd >= 0) ::close(fd);
    fd = -1;
    ::unlink(package.c_str());
    return UpdateFailure{std::move(message)};
  };
  on_event(UpdateEvent{UpdateEvent::Kind::kStarted, content_length(head), 0});
  std::vector<char> buffer(1 << 16);
  for (;;) {
    if (stop && stop->raised()) return fail("the update was cancelled");
    auto result = transfer->read(buffer.data(), buffer.size());
    if (result.status == HttpTransfer::ReadStatus::kEnd) break;
    if (result.status == HttpTransfer::ReadStatus::kFailed) {
      // CancelOnStop makes a blocked read fail, so the signal is looked at first to report a
      // cancel and not a network error.
      if (stop && stop->raised()) return fail("the update was cancelled");
      return fail("the download of the update failed: " + result.error);
    }
    size_t written = 0;
    while (written < result.size) {
      // write may take fewer bytes than asked: after 40,000 of 65,536 the next call starts at
      // offset 40,000 with 25,536 left.
      ssize_t count = ::write(fd, buffer.data() + written, result.size - written);
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) return fail("could not write the update package: " + os_error_text(errno));
      written += static_cast<size_t>(count);
    }
    on_event(UpdateEvent{UpdateEvent::Kind::kProgress, std::nullopt, result.size});
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    fd = -1;
    return fail("could not write the update package: " + os_error_text(errno));
  }
  fd = -1;
  on_event(UpdateEvent{UpdateEvent::Kind::kFinished, std::nullopt, 0});

  // Comes before install_package, so tar never opens a package whose signature did not verify.
  auto verified =
      minisign::verify_file(package, offer.signature, std::get<minisign::PublicKey>(key));
  if (auto* failure = std::get_if<minisign::Failure>(&verified)) {
    ::unlink(package.c_str());
    return UpdateFailure{"the update package failed signature verification (" + failure->message +
                         "); it was deleted"};
  }
  // The package is deleted after success and failure alike, so another attempt downloads it again.
  auto installed = install_package(package, config_.install_root, offer.version, stop, hook);
  ::unlink(package.c_str());
  return installed;
}

}  // namespace lumenary
