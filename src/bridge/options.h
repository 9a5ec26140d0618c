// SPDX-License-Identifier: MIT
// orbiquill-bridge's command line.
#pragma once

#include <chrono>
#include <cstddef>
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
  bool publish_all = false;    // every local channel, those registered later too
  bool subscribe_all = false;  // every topic under the prefix becomes a local channel
  std::string topic_prefix = "orbiquill/";
  int qos = 1;
  std::string client_id, username;
  std::optional<std::string> password_file;
  std::string cafile, cert, key;
  std::chrono::milliseconds timeout{5000};
  // Seconds without a word from the broker after which the bridge pings it, and after
  // which it gives up on an unanswered ping: a hung broker is noticed within two.
  int keepalive = 5;
  // Seconds between a master's presence messages (0: its keepalive). A follower that
  // takes none for two of them and a slack shows the master offline.
  int heartbeat = 0;
  int heartbeat_s() const { return heartbeat ? heartbeat : keepalive; }
  // A local channel that the bridge hosts with the state of the subscribed channels.
  std::string status_channel;
  std::optional<std::string> key_file;  // signs what is published, checks what comes
  bool encrypt = false;                 // lines go through the broker encrypted with the key file
  // The most channels that --subscribe-all makes: each is a registration in the local
  // server and two threads here.
  std::size_t max_channels = 100;
  // Where a follower keeps what it last took of each topic, and a master its last
  // sequence number (with --key-file); empty: the default place.
  std::string state_file;
  bool help = false;
  bool version = false;
};

extern const char* const usage_text;

// Parses the arguments (argv[0] is skipped). Throws usage_error.
options parse_options(const std::vector<std::string>& argv);

broker_address parse_broker_url(const std::string& url);

// The subscription that --subscribe-all takes: the topic level that holds the prefix's
// end, any value. A prefix that ends inside a level ("acct-") is matched in full by the
// bridge, since a filter cannot.
std::string subscribe_all_filter(const std::string& prefix);
// The channel name of a topic under the prefix in one level, or nothing.
std::optional<std::string> name_of_topic(const std::string& prefix, const std::string& topic);

}  // namespace oq::bridge
