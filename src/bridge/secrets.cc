// SPDX-License-Identifier: MIT
#include "bridge/secrets.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "bridge/options.h"
#include "transport/system.h"

namespace oq::bridge {

// Reads the password and the keys from files, each only after check_private has accepted the file.
// Whatever fails ends in a usage_error that names the path and not the secret, and no partial list
// of keys is returned.
void check_private(const std::string& path, const std::string& what, const std::string& hint) {
  const auto fault = transport::not_private(path);
  if (!fault) return;
  if (fault->missing) throw usage_error{"cannot read " + what + " " + path + ": " + fault->text + hint};
  throw usage_error{what + " " + path + " can be read by others (mode " + fault->text +
                    "): make it private with chmod 600 " + path};
}

std::string read_password(const std::string& path) {
  check_private(path, "the password file");
  std::ifstream in(path, std::ios::binary);
  if (!in) throw usage_error{"cannot read the password file " + path + ": " + std::strerror(errno)};
  std::string line;
  std::getline(in, line);
  // getline removes the LF only; a file with CRLF line ends would leave a CR in the password.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::vector<key> read_keys(const std::string& path) {
  const std::string make = " (make one with: (umask 077; openssl rand -hex 32 > " + path + "))";
  check_private(path, "the key file", make);
  std::ifstream in(path, std::ios::binary);
  if (!in) throw usage_error{"cannot read the key file " + path + ": " + std::strerror(errno) + make};
  std::vector<key> keys;
  std::string line;
  // n counts the skipped empty lines too, so the message gives the line's place in the file.
  for (int n = 1; std::getline(in, line); ++n) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    key k;
    bool hex = line.size() % 2 == 0;
    for (std::size_t i = 0; hex && i < line.size(); i += 2) {
      unsigned v = 0;
      // sscanf alone would take a blank or a sign before a single digit, such as "+f", so both
      // characters are checked as well. "0aff" gives the bytes 10 and 255. An odd length never
      // enters the loop.
      hex = std::sscanf(line.c_str() + i, "%2x", &v) == 1 && std::isxdigit(static_cast<unsigned char>(line[i])) &&
            std::isxdigit(static_cast<unsigned char>(line[i + 1]));
      k.push_back(static_cast<unsigned char>(v));
    }
    // Overwrites the key's text before the check below, so that the line is cleared when that
    // throws too.
    std::fill(line.begin(), line.end(), '\0');
    if (!hex || k.size() < least_key_bytes)
      throw usage_error{"the key file " + path + ": line " + std::to_string(n) + " is no key: a key is at least " +
                        std::to_string(least_key_bytes * 2) + " hex digits" + make};
    // The order of the file is kept, as the first key is the one that signs.
    keys.push_back(std::move(k));
  }
  if (keys.empty()) throw usage_error{"the key file " + path + " holds no key" + make};
  return keys;
}

}  // namespace oq::bridge
