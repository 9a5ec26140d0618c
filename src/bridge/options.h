// SPDX-License-Identifier: MIT
// orbiquill-bridge's command line.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace oq::bridge {

struct usage_error {
  std::string message;
};

struct broker_address {
  bool tls = false;
  std::string host;
  int port = 0;
};

struct options {
  broker_address broker;
  std::string broker_url;  // as given, for messages
  std::vector<std::string> publish, subscribe;
  std::string topic_prefix = "orbiquill/";
  std::chrono::milliseconds interval{100};  // see the README: latency against CPU and pipe time
  int qos = 1;
  std::string client_id, username;
  std::optional<std::string> password_file;
  std::string cafile, cert, key;
  std::chrono::milliseconds timeout{5000};
  bool help = false;
};

extern const char* const usage_text;

// Parses the arguments (argv[0] is skipped). Throws usage_error.
options parse_options(const std::vector<std::string>& argv);

broker_address parse_broker_url(const std::string& url);

// The password: the file's first line without its line end. Throws usage_error when
// the file cannot be read.
std::string read_password(const std::string& path);

}  // namespace oq::bridge
