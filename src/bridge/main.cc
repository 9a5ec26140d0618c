// SPDX-License-Identifier: MIT
// orbiquill-bridge: passes relay channels of this machine through an MQTT broker.
//
// The parts, each with its own locks (their headers say what they guard and in which
// order they may be taken; no lock of one part is held while another part's is taken,
// but for the library's own inside a publish):
//   session   the broker: connection, TLS, will, keepalive, reconnect (the MQTT thread)
//   outbound  watch -> stamp -> sign/encrypt -> publish, and the master's presence
//   inbound   message -> admission -> local channel, presence seen, status channel
//   delivery  the follower's local channels: a fixed few writers and one watch for all
//   admission, presence, secrets: no state of their own.
#include <mosquitto.h>

#include <cstdlib>
#include <thread>

#include "bridge/inbound.h"
#include "bridge/options.h"
#include "bridge/outbound.h"
#include "bridge/replay_state.h"
#include "bridge/secrets.h"
#include "bridge/session.h"
#include "transport/client.h"  // utf8_arguments
#include "transport/console.h"
#include "transport/process.h"

namespace oq::bridge {
namespace {

class bridge final : session_events {
 public:
  explicit bridge(options o)
      : o_(std::move(o)), state_(state_path(o_)), mqtt_(o_, life_, *this),
        out_(o_, life_, mqtt_, state_, keys_, encryption_keys_), in_(o_, life_, mqtt_, state_, keys_, encryption_keys_) {}

  int run();

 private:
  void connecting() override { out_.connecting(); }
  void connected() override {
    out_.connected();
    in_.connected();
  }
  void disconnected() override {
    out_.disconnected();
    in_.disconnected();
  }
  void published(int mid) override { out_.published(mid); }
  std::optional<steady::time_point> next_deadline() override {
    auto a = out_.next_deadline(), b = in_.next_deadline();
    if (a && b) return std::min(*a, *b);
    return a ? a : b;
  }
  void deadline() override {
    out_.deadline();
    in_.deadline();
  }
  void message(const std::string& topic, std::string_view payload, const user_properties& props) override {
    in_.message(topic, payload, props);
  }

  // Only signed lines have numbers to check: without --key-file nothing is kept.
  static std::string state_path(const options& o) {
    if (!o.key_file) return {};
    return o.state_file.empty() ? default_state_path(o) : o.state_file;
  }

  options o_;
  lifetime life_;
  state_store state_;
  std::vector<key> keys_;
  std::vector<key> encryption_keys_;  // of keys_, in the same order, with --encrypt
  session mqtt_;
  outbound out_;
  inbound in_;
};

int bridge::run() {
  if (o_.key_file) keys_ = read_keys(*o_.key_file);
  if (o_.encrypt)
    for (const auto& k : keys_) encryption_keys_.push_back(encryption_key(k));
  if (o_.key_file && !state_.enabled())
    transport::report_error("no state directory (neither XDG_STATE_HOME nor HOME is set): a line replayed after a "
                            "restart cannot be told from a new one; give --state-file FILE");
  // Room for the channels' topics and as many presence topics.
  state_.load(2 * (o_.max_channels + o_.subscribe.size()), in_.active());
  mqtt_.setup();
  out_.setup();
  in_.setup();
  std::thread mqtt([this] { mqtt_.run(); });
  out_.start();
  in_.start();
  transport::wait_for_stop_request();
  const bool was_connected = mqtt_.connected();
  in_.leaving();
  out_.say_goodbye();
  mqtt_.leave();
  in_.say_stopped();
  life_.stop();
  in_.wake_all();
  mqtt.join();
  if (was_connected) transport::print_event("Disconnected from the broker " + o_.broker_url);
  // Threads still waiting for a local pipe are left to the exit; no line is cut.
  in_.freeze_all();
  transport::flush_console();
  std::_Exit(0);
}

}  // namespace
}  // namespace oq::bridge

int main(int argc, char** argv) {
  using namespace oq::bridge;
  oq::transport::catch_stop_requests();
  options o;
  try {
    o = parse_options(oq::transport::utf8_arguments(argc, argv));
    if (o.help) {
      oq::transport::write_console(oq::transport::console_stream::out, usage_text);
      return 0;
    }
    if (o.version) {
      oq::transport::write_console(oq::transport::console_stream::out,
                                   std::string("orbiquill-bridge ") + OQ_VERSION_TEXT + "\n");
      return 0;
    }
    mosquitto_lib_init();
    bridge b(std::move(o));
    return b.run();
  } catch (const usage_error& e) {
    oq::transport::write_console(oq::transport::console_stream::err,
                                 "orbiquill-bridge: " + e.message + "\nTry 'orbiquill-bridge --help'.\n");
    return 2;
  }
}
