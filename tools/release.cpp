// The release tool: a signing key pair, package signatures in the minisign
// format, and the update manifest the desktop app reads.
//
//   lumenary-release keygen --out DIR
//       DIR/lumenary.key (secret, mode 0600; never commit it) and
//       DIR/lumenary.pub (a minisign public key file); prints the Base64 of the
//       public key file, which is the build's updatePublicKey setting.
//   lumenary-release sign --key DIR FILE [--comment TEXT]
//       FILE.minisig (prehashed Ed25519; `minisign -Vm FILE -p DIR/lumenary.pub` accepts it)
//   lumenary-release manifest --version V --url URL --signature FILE.minisig
//                             [--notes TEXT] [--date ISO-8601] [--platform NAME] --out latest.json
//       {"version", "notes", "pub_date", "platforms": {NAME: {"url", "signature"}}}, where
//       "signature" is the signature file's text.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "file_util.h"
#include "minisign.h"

namespace fs = std::filesystem;
using namespace lumenary;

namespace {

// Exit status 1 means the operation failed; usage() returns 2 for a command line that could not be
// understood.
int fail(const std::string& message) {
  std::cerr << "lumenary-release: " << message << "\n";
  return 1;
}

int usage() {
  std::cerr << "usage:\n"
               "  lumenary-release keygen --out DIR\n"
               "  lumenary-release sign --key DIR FILE [--comment TEXT]\n"
               "  lumenary-release manifest --version V --url URL --signature FILE.minisig\n"
               "                            [--notes TEXT] [--date ISO-8601] [--platform NAME]\n"
               "                            --out latest.json\n";
  return 2;
}

// Empty only when the file cannot be opened. An empty file gives an empty string: inserting no
// characters sets just the failbit of the string stream, which is not consulted. Binary mode keeps
// the bytes unaltered.
std::optional<std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Options as name → value; positional arguments in order. Nothing on a malformed line.
bool parse(int argc, char** argv, int first, std::map<std::string, std::string>& options,
           std::vector<std::string>& positional) {
  for (int i = first; i < argc; ++i) {
    std::string word = argv[i];
    // An option consumes the next word whatever it looks like: "--out --key" stores out = "--key".
    // There are no options without a value, so one at the end of the line is malformed. A repeated
    // option keeps its last value.
    if (word.rfind("--", 0) == 0) {
      if (i + 1 >= argc) return false;
      options[word.substr(2)] = argv[++i];
    } else {
      positional.push_back(word);
    }
  }
  return true;
}

std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
          out += escaped;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string now_iso8601() {
  const std::time_t now = std::time(nullptr);
  // Broken down as UTC because the format ends in a literal Z.
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

int keygen(const std::map<std::string, std::string>& options) {
  auto out = options.find("out");
  if (out == options.end()) return usage();
  const fs::path dir = out->second;
  std::error_code ec;
  fs::create_directories(dir, ec);
  // Checked before a pair is generated: a replaced secret key could not be recovered, and
  // signatures made with a new one would not verify against the old public key.
  if (fs::exists(dir / "lumenary.key")) {
    return fail((dir / "lumenary.key").string() + " exists; refusing to replace a signing key");
  }
  const minisign::KeyPair pair = minisign::generate_key_pair();
  if (auto failure = replace_file_atomically(dir / "lumenary.key",
                                             minisign::secret_key_file(pair.secret_key), 0600)) {
    return fail("cannot write the secret key: " + *failure);
  }
  // The same string is written to lumenary.pub and printed as Base64, so the build setting and the
  // file carry the same key.
  const std::string public_file = minisign::public_key_file(pair.public_key);
  if (auto failure = replace_file_atomically(dir / "lumenary.pub", public_file, 0644)) {
    return fail("cannot write the public key: " + *failure);
  }
  std::cout << minisign::base64(public_file) << "\n";
  return 0;
}

int sign(const std::map<std::string, std::string>& options,
         const std::vector<std::string>& positional) {
  auto key_dir = options.find("key");
  if (key_dir == options.end() || positional.size() != 1) return usage();
  auto key_text = read_text(fs::path(key_dir->second) / "lumenary.key");
  if (!key_text) return fail("cannot read " + key_dir->second + "/lumenary.key");
  // The result holds either a key or a Failure. The get_if check has to come first, since std::get
  // below throws when the variant holds the other alternative.
  auto key = minisign::parse_secret_key_file(*key_text);
  if (auto* failure = std::get_if<minisign::Failure>(&key)) return fail(failure->message);
  const fs::path file = positional[0];
  auto comment = options.find("comment");
  // Without --comment the text is built from the clock and the bare file name, for example
  // "timestamp:1700000000", "file:app.tar.gz" and "hashed" separated by tabs. Using filename()
  // keeps the local directory out of the signature file.
  const std::string trusted = comment != options.end()
                                  ? comment->second
                                  : "timestamp:" + std::to_string(std::time(nullptr)) +
                                        "\tfile:" + file.filename().string() + "\thashed";
  auto signature = minisign::sign_file(file, std::get<minisign::SecretKey>(key), trusted);
  if (auto* failure = std::get_if<minisign::Failure>(&signature)) return fail(failure->message);
  // The suffix is appended to the whole name, so app.tar.gz gives app.tar.gz.minisig; replacing
  // the extension would lose ".gz".
  if (auto failure = replace_file_atomically(file.string() + ".minisig",
                                             std::get<std::string>(signature), 0644)) {
    return fail("cannot write the signature: " + *failure);
  }
  return 0;
}

int manifest(const std::map<std::string, std::string>& options) {
  // Every option read with at() below is checked here, so those lookups cannot throw. A new
  // mandatory option belongs in this list too.
  for (const char* required : {"version", "url", "signature", "out"}) {
    if (!options.count(required)) return usage();
  }
  auto signature = read_text(options.at("signature"));
  if (!signature) return fail("cannot read " + options.at("signature"));
  // The deduced return type is a plain std::string, so the result is a copy. Returning a reference
  // would leave it pointing at a fallback temporary that may already be gone.
  const auto value = [&](const char* name, const std::string& fallback) {
    auto found = options.find(name);
    return found == options.end() ? fallback : found->second;
  };
  // The signature file's line breaks become \n escapes, which lets its full text sit in one JSON
  // string. The layout is written by hand, so each value must go through json_string to keep the
  // document well formed.
  const std::string text =
      "{\n  \"version\": " + json_string(options.at("version")) +
      ",\n  \"notes\": " + json_string(value("notes", "")) +
      ",\n  \"pub_date\": " + json_string(value("date", now_iso8601())) +
      ",\n  \"platforms\": {\n    " + json_string(value("platform", "linux-x86_64")) +
      ": {\n      \"url\": " + json_string(options.at("url")) +
      ",\n      \"signature\": " + json_string(*signature) + "\n    }\n  }\n}\n";
  if (auto failure = replace_file_atomically(options.at("out"), text, 0644)) {
    return fail("cannot write the manifest: " + *failure);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  // Comes before any command because libsodium must be initialised before its other functions are
  // used.
  if (!minisign::initialize()) return fail("libsodium could not start");
  std::map<std::string, std::string> options;
  std::vector<std::string> positional;
  // Parsing starts at index 2, after the command word. A malformed option line therefore ends in
  // usage() before the command name is looked at.
  if (!parse(argc, argv, 2, options, positional)) return usage();
  const std::string command = argv[1];
  if (command == "keygen") return keygen(options);
  if (command == "sign") return sign(options, positional);
  if (command == "manifest") return manifest(options);
  return usage();
}
