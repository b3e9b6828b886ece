/*
 * Builds the description of the machine the server runs on. loadMachineIdentity reuses the install
 * id stored in the data directory or makes and stores a new one, then asks the system for host
 * name, platform and hardware model. Failing to store a new id is the one failure that yields no
 * identity; the other details have fallbacks or stay empty.
 */
#include "account/machine_identity.h"

#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <fstream>
#include <sstream>

#include "base/ids.h"

namespace lumenary::server {
namespace fs = std::filesystem;
namespace {

std::string trimmed(std::string text) {
  auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  text.erase(text.begin(), std::find_if_not(text.begin(), text.end(), blank));
  // base() turns the reverse iterator into the position just after the last non-blank character,
  // so the erase removes the trailing blanks alone.
  text.erase(std::find_if_not(text.rbegin(), text.rend(), blank).base(), text.end());
  return text;
}

// A missing, unreadable or blank file all give nullopt, so callers have one case to handle.
std::optional<std::string> firstLine(const fs::path& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  std::string line;
  std::getline(in, line);
  line = trimmed(line);
  if (line.empty()) return std::nullopt;
  return line;
}

// Accepts 1 to 64 ASCII-style letters, digits, '_' or '-'. A stored id that fails this is replaced
// by a new one in loadMachineIdentity.
bool validInstallId(const std::string& id) {
  return !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
  });
}

// Writes the new id to a temporary file and renames it into place, so a
// crash never leaves a half-written id behind.
bool writeInstallId(const fs::path& file, const std::string& id) {
  const fs::path temporary = file.string() + ".tmp";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::string text = id + "\n";
  // A short write counts as a failure. The fsync comes before the rename so that the final name
  // does not point to data that has not reached the disk.
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                       ::fsync(fd) == 0;
  ::close(fd);
  if (!written || ::rename(temporary.c_str(), file.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

// Firmware placeholders that say nothing about the machine.
bool meaningfulModel(const std::string& model) {
  static const char* const kPlaceholders[] = {"To Be Filled By O.E.M.", "System Product Name",
                                              "Default string", "None", "Not Specified"};
  return !model.empty() &&
         std::none_of(std::begin(kPlaceholders), std::end(kPlaceholders),
                      [&](const char* placeholder) { return model == placeholder; });
}

}  // namespace

std::optional<MachineIdentity> loadMachineIdentity(const fs::path& data_dir) {
  MachineIdentity machine;
  const fs::path file = data_dir / "install-id";
  auto stored = firstLine(file);
  if (stored && validInstallId(*stored)) {
    machine.install_id = *stored;
  } else {
    machine.install_id = newId("inst_");
    // An id that could not be stored would differ at the next start, so no identity is returned
    // rather than a passing one.
    if (!writeInstallId(file, machine.install_id)) return std::nullopt;
  }

  char host[HOST_NAME_MAX + 1] = {};
  // The buffer starts zeroed and its last byte is withheld from the call, so a name that gets cut
  // off is still terminated.
  if (::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') {
    machine.name = host;
  } else {
    machine.name = "This computer";
  }
  struct utsname system_name {};
  if (::uname(&system_name) == 0) {
    machine.platform = std::string(system_name.sysname) + " " + system_name.machine;
  }
  // The sources are tried in order, and a placeholder in the first does not end the search. If
  // neither gives a usable text, model stays unset.
  for (const char* source :
       {"/sys/class/dmi/id/product_name", "/sys/firmware/devicetree/base/model"}) {
    auto model = firstLine(source);
    if (model) {
      // The device tree's model ends with a NUL byte.
      model->erase(std::find(model->begin(), model->end(), '\0'), model->end());
      if (meaningfulModel(*model)) {
        machine.model = *model;
        break;
      }
    }
  }
  return machine;
}

}  // namespace lumenary::server
