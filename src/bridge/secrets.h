// SPDX-License-Identifier: MIT
// The bridge's secrets: the broker's password and the keys that sign and encrypt. Each
// is read from a file that only its owner may read, and only once, at the start.
#pragma once

#include <string>
#include <vector>

#include "bridge/signing.h"

namespace oq::bridge {

// Throws usage_error when the file of a secret (`what`: "the password file") is not
// there, or others than its owner may read or change it. `hint` ends the message of a
// missing file.
void check_private(const std::string& path, const std::string& what, const std::string& hint = "");

// The password: the file's first line without its line end. Throws usage_error when
// the file cannot be read, or others may read it.
std::string read_password(const std::string& path);

// The keys of a key file, one in hex per line (empty lines skipped): the first signs,
// all verify. Throws usage_error when the file cannot be read, can be read by others,
// or holds no good key.
std::vector<key> read_keys(const std::string& path);

}  // namespace oq::bridge
