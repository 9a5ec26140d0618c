// SPDX-License-Identifier: MIT
#include "bridge/options.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>

#include "bridge/payload.h"
#include "transport/framing.h"

namespace oq::bridge {

// Turns the command line into a checked options value, and converts between the topic prefix, a
// subscription filter and channel names. parse_options first reads the arguments one by one,
// handing the broker URL to parse_broker_url, and then checks the options against each other, so
// their order on the command line does not matter for those checks. Wrong input is thrown as
// usage_error, which main prints before it exits with 2. The two topic functions at the end belong
// together: the filter can match more topics than the prefix covers, and name_of_topic sorts those
// out.
const char* const usage_text =
    "usage: orbiquill-bridge --broker URL [--publish NAME | --publish-all]...\n"
    "                        [--subscribe NAME | --subscribe-all]... [options]\n"
    "\n"
    "Passes relay channels of this machine through an MQTT broker.\n"
    "\n"
    "  --broker URL          mqtt://HOST[:PORT] or mqtts://HOST[:PORT] (TLS);\n"
    "                        default ports 1883 and 8883\n"
    "  --publish NAME        send each change of the local channel NAME to the broker\n"
    "  --publish-all         send every local channel, also those registered later\n"
    "  --subscribe NAME      keep the local channel NAME at what the broker holds for it\n"
    "  --subscribe-all       make a local channel of each topic under the prefix\n"
    "  --topic-prefix P      the topic of NAME is P followed by NAME (default \"orbiquill/\")\n"
    "  --qos 0|1             quality of service of publishing and subscribing (default 1)\n"
    "  --client-id ID        the MQTT client id (default: one made by the library)\n"
    "  --username USER       the user name for the broker\n"
    "  --password-file FILE  the password for the broker: the first line of FILE,\n"
    "                        which only its owner may read (mode 600)\n"
    "  --cafile FILE         the CA certificates that the broker's certificate must be\n"
    "                        signed by (mqtts; default: the system's)\n"
    "  --cert FILE, --key FILE\n"
    "                        a client certificate and its key (mqtts)\n"
    "  --timeout SECONDS     how long to wait for the local server (default 5)\n"
    "  --keepalive SECONDS   ping a silent broker after SECONDS; a hung broker or path\n"
    "                        is reported within two (default 5)\n"
    "  --heartbeat SECONDS   publish the presence again every SECONDS (default: the\n"
    "                        keepalive); a follower that hears nothing of the master\n"
    "                        for two and a slack shows it offline\n"
    "  --status-channel NAME host a local channel NAME with the state of the\n"
    "                        subscribed channels and their masters\n"
    "  --key-file FILE       sign what is published and refuse what comes unsigned,\n"
    "                        with the keys of FILE (hex, one a line; the first signs)\n"
    "  --encrypt             encrypt each line for the broker with the key file\n"
    "                        (AES-256-GCM), and take only encrypted lines\n"
    "  --max-channels N      --subscribe-all makes at most N channels (default 100)\n"
    "  --state-file FILE     keep what was last taken of each topic (and the last\n"
    "                        sequence number published) in FILE, so that a replay is\n"
    "                        refused after a restart too (with --key-file; default:\n"
    "                        a file of the broker and prefix in the user's state\n"
    "                        directory)\n"
    "  --version             show the version\n"
    "  --help                show this text\n"
    "\n"
    "Runs until interrupted. Exit status: 0 after SIGINT or SIGTERM, 2 wrong usage.\n";

namespace {

// Reads a number with strtod and scales it to whole milliseconds, rounding to the nearest: with
// scale 1000, "1.2346" becomes 1234.6, plus 0.5 is 1235.1, cut to 1235. Both bounds are checked
// before the scaling.
std::chrono::milliseconds parse_number(const std::string& opt, const std::string& text, double scale, double least) {
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(text.c_str(), &end);
  // Written as !(v >= least) so that "nan", which strtod accepts, is refused too: every comparison
  // with NaN is false. The upper bound catches "inf" and keeps the cast to long long in range. A
  // non-zero *end means text was left after the number, as in "5s".
  if (text.empty() || *end || !(v >= least) || v > 1e9) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", least);
    throw usage_error{opt + " takes a number not below " + buf + ", not '" + text + "'"};
  }
  return std::chrono::milliseconds(static_cast<long long>(v * scale + 0.5));
}

// A topic level may hold neither wildcard, nor NUL; MQTT topics are UTF-8.
void check_topic_part(const std::string& what, const std::string& text) {
  // A '/' passes here, because a prefix may span several levels; parse_options refuses it in
  // channel names itself.
  for (char c : text) {
    if (c == '+' || c == '#' || c == '\0')
      throw usage_error{what + " '" + transport::printable(text) + "' holds '" +
                        (c == '\0' ? std::string("NUL") : std::string(1, c)) +
                        "', which is not allowed in an MQTT topic"};
  }
  if (!transport::valid_utf8(text)) throw usage_error{what + " '" + transport::printable(text) + "' is not UTF-8"};
}

}  // namespace

broker_address parse_broker_url(const std::string& url) {
  broker_address b;
  std::string rest;
  if (url.rfind("mqtt://", 0) == 0) {
    rest = url.substr(7);
  } else if (url.rfind("mqtts://", 0) == 0) {
    rest = url.substr(8);
    b.tls = true;
  } else {
    throw usage_error{"--broker takes mqtt://HOST[:PORT] or mqtts://HOST[:PORT], not '" + url + "'"};
  }
  // The scheme's default stands unless a port text is found below.
  b.port = b.tls ? 8883 : 1883;
  std::string port;
  if (!rest.empty() && rest[0] == '[') {  // [IPv6]:PORT
    auto close = rest.find(']');
    if (close == std::string::npos) throw usage_error{"--broker: no ']' in '" + url + "'"};
    // The brackets are not part of the host. For "[::1]:1884" close is 4, so the host is the three
    // characters from index 1, "::1", and rest becomes ":1884".
    b.host = rest.substr(1, close - 1);
    rest = rest.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') throw usage_error{"--broker: unexpected text after the host in '" + url + "'"};
      port = rest.substr(1);
      if (port.empty()) throw usage_error{"--broker: no port after ':' in '" + url + "'"};
    }
  } else {
    if (!rest.empty() && rest.back() == '/') rest.pop_back();
    // The first colon ends the host, so an IPv6 address without brackets does not get through:
    // "fe80::1" splits into host "fe80" and port ":1", which is no number. Without a colon, substr
    // up to npos takes the whole rest as the host.
    auto colon = rest.find(':');
    b.host = rest.substr(0, colon);
    if (colon != std::string::npos) {
      port = rest.substr(colon + 1);
      if (port.empty()) throw usage_error{"--broker: no port after ':' in '" + url + "'"};
    }
  }
  if (b.host.empty()) throw usage_error{"--broker: no host in '" + url + "'"};
  // Catches what a fuller URL would bring along, such as a path, a query or "user@host". The user
  // name and password have options of their own.
  if (b.host.find_first_of("/@?# ") != std::string::npos)
    throw usage_error{"--broker takes mqtt://HOST[:PORT] or mqtts://HOST[:PORT], not '" + url + "'"};
  if (!port.empty()) {
    // The order matters: at most five characters, all digits, is settled before std::stoi runs, so
    // it can neither throw nor overflow. "99999" converts and then fails the range.
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos || std::stoi(port) < 1 ||
        std::stoi(port) > 65535)
      throw usage_error{"--broker: '" + port + "' is not a port number"};
    b.port = std::stoi(port);
  }
  return b;
}

// For an option with a single value the last one given wins, while --publish and --subscribe
// collect. --help and --version return at once and skip the checks after the loop, so they work
// without --broker; a bad argument before them still throws.
options parse_options(const std::vector<std::string>& argv) {
  options o;
  bool have_broker = false;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    // Takes the next argument and moves i past it, so a branch calls it once at most. The argument
    // is taken whatever it looks like: "--publish --qos" makes "--qos" the channel name. The
    // reference a still names the option afterwards, since argv itself does not change.
    auto value = [&]() -> const std::string& {
      if (i + 1 >= argv.size()) throw usage_error{a + " needs a value"};
      return argv[++i];
    };
    if (a == "--help" || a == "-h") {
      o.help = true;
      return o;
    } else if (a == "--version") {
      o.version = true;
      return o;
    } else if (a == "--max-channels") {
      const std::string& v = value();
      // As with the port, length and digits are checked first so that std::stoul cannot throw.
      if (v.empty() || v.size() > 6 || v.find_first_not_of("0123456789") != std::string::npos || std::stoul(v) < 1 ||
          std::stoul(v) > 10000)
        throw usage_error{"--max-channels takes a whole number from 1 to 10000, not '" + v + "'"};
      o.max_channels = std::stoul(v);
    } else if (a == "--state-file") {
      o.state_file = value();
      // An empty state_file means the default place, so an empty value given by hand would
      // otherwise pass for no option at all.
      if (o.state_file.empty()) throw usage_error{"--state-file takes a file name"};
    } else if (a == "--broker") {
      o.broker_url = value();
      o.broker = parse_broker_url(o.broker_url);
      have_broker = true;
    } else if (a == "--publish" || a == "--subscribe") {
      // Names are only collected here; they are checked and freed of duplicates after the loop.
      const std::string& name = value();
      (a == "--publish" ? o.publish : o.subscribe).push_back(name);
    } else if (a == "--publish-all") {
      o.publish_all = true;
    } else if (a == "--subscribe-all") {
      o.subscribe_all = true;
    } else if (a == "--topic-prefix") {
      o.topic_prefix = value();
    } else if (a == "--interval") {
      // Said in words, so that an old service configuration is mended at once.
      throw usage_error{"--interval is gone: the bridge now publishes each change the moment the local server "
                        "reports it, without asking; remove --interval"};
    } else if (a == "--qos") {
      const std::string& q = value();
      if (q != "0" && q != "1") throw usage_error{"--qos takes 0 or 1, not '" + q + "'"};
      o.qos = q[0] - '0';
    } else if (a == "--client-id") {
      o.client_id = value();
      if (o.client_id.empty() || o.client_id.size() > 65535 || !transport::valid_utf8(o.client_id))
        throw usage_error{"--client-id takes a non-empty UTF-8 text"};
    } else if (a == "--username") {
      o.username = value();
    } else if (a == "--password-file") {
      o.password_file = value();
    } else if (a == "--password" || a == "-P" || a.rfind("--password=", 0) == 0) {
      // The form with '=' is matched here as well, because the unknown-option message further down
      // repeats the whole argument and would print the password. This message leaves the argument
      // out.
      throw usage_error{"a password is never given on the command line (other users can see it there); "
                        "use --password-file FILE"};
    } else if (a == "--cafile") {
      o.cafile = value();
    } else if (a == "--cert") {
      o.cert = value();
    } else if (a == "--key") {
      o.key = value();
    } else if (a == "--timeout") {
      o.timeout = parse_number(a, value(), 1000, 0);
    } else if (a == "--status-channel") {
      o.status_channel = value();
    } else if (a == "--key-file") {
      o.key_file = value();
    } else if (a == "--encrypt") {
      o.encrypt = true;
    } else if (a == "--keepalive") {
      const std::string& v = value();
      // The library takes no keepalive below 5 s.
      const auto ms = parse_number(a, v, 1000, 5);
      // parse_number lets fractions through, but the field holds whole seconds: 7.5 arrives as
      // 7500 ms, leaves 500 and is refused.
      if (ms.count() % 1000 || ms.count() > 65535 * 1000LL)
        throw usage_error{"--keepalive takes whole seconds from 5 to 65535, not '" + v + "'"};
      o.keepalive = static_cast<int>(ms.count() / 1000);
    } else if (a == "--heartbeat") {
      const std::string& v = value();
      // The least is 1, so 0 cannot be given by hand; in the field it means that heartbeat_s()
      // falls back to the keepalive.
      const auto ms = parse_number(a, v, 1000, 1);
      if (ms.count() % 1000 || ms.count() > 65535 * 1000LL)
        throw usage_error{"--heartbeat takes whole seconds from 1 to 65535, not '" + v + "'"};
      o.heartbeat = static_cast<int>(ms.count() / 1000);
    } else if (a.rfind("-", 0) == 0) {
      // Values are not split at '=', so "--qos=1" ends up here too.
      throw usage_error{"unknown option " + a};
    } else {
      throw usage_error{"unexpected argument '" + transport::printable(a) + "'"};
    }
  }
  // From here on the checks look at the options together, which is possible only once all
  // arguments are read.
  if (!have_broker) throw usage_error{"--broker URL is needed"};
  if (o.publish.empty() && o.subscribe.empty() && !o.publish_all && !o.subscribe_all)
    throw usage_error{"nothing to do: give --publish, --publish-all, --subscribe or --subscribe-all"};
  check_topic_part("--topic-prefix", o.topic_prefix);
  std::set<std::string> published;
  // Both lists are checked and replaced in place, keeping the first of equal names in the order
  // given: a, b, a becomes a, b. The order counts for the publish list, since outbound::setup
  // joins it into the presence topic when there is no client id.
  for (auto* names : {&o.publish, &o.subscribe}) {
    std::set<std::string> seen;
    std::vector<std::string> unique;
    for (const auto& n : *names) {
      if (n.empty()) throw usage_error{"a channel NAME cannot be empty"};
      check_topic_part("the channel name", n);
      // A slash would put the name on a further topic level, where name_of_topic no longer finds
      // it.
      if (n.find('/') != std::string::npos)
        throw usage_error{"the channel name '" + transport::printable(n) + "' holds '/', which no pipe name may hold"};
      if (auto why = channel_name_fault(n))
        throw usage_error{"the channel name '" + transport::printable(n) + "' cannot be a channel: " + *why};
      if (seen.insert(n).second) unique.push_back(n);
    }
    *names = std::move(unique);
  }
  // Filled only now, when both lists are clean. A name in both would run in a circle: the value
  // taken from the broker changes the local channel, and that change is published again.
  for (const auto& n : o.publish) published.insert(n);
  for (const auto& n : o.subscribe)
    if (published.count(n))
      throw usage_error{"the channel '" + transport::printable(n) +
                        "' is both published and subscribed, which would loop"};
  // What comes from the broker becomes a local channel, and what --publish-all sees
  // of it would go back under the same prefix: an echo.
  if (o.publish_all && o.subscribe_all)
    throw usage_error{"--publish-all and --subscribe-all together would loop: each channel made from the broker "
                      "would be published back to it"};
  // The watch of all local channels would see the subscribed one like any other.
  if (o.publish_all && !o.subscribe.empty())
    throw usage_error{"--publish-all and --subscribe " + transport::printable(o.subscribe.front()) +
                      " together would loop: the subscribed channel would be published back to the broker"};
  if (o.subscribe_all && !o.publish.empty())
    throw usage_error{"--subscribe-all and --publish " + transport::printable(o.publish.front()) +
                      " together would loop: the published topic is under the prefix that is subscribed"};
  // Since this needs a subscription, and the checks above rule out --publish-all beside one, the
  // status channel is never picked up by a watch of every channel.
  if (!o.status_channel.empty()) {
    if (o.subscribe.empty() && !o.subscribe_all)
      throw usage_error{"--status-channel needs --subscribe or --subscribe-all: it tells of subscribed channels"};
    if (auto why = channel_name_fault(o.status_channel))
      throw usage_error{"--status-channel '" + transport::printable(o.status_channel) + "' cannot be a channel: " + *why};
    // The bridge hosts the status channel itself, so its name must not also stand for a channel
    // that is published or kept at a broker's value.
    for (auto* names : {&o.publish, &o.subscribe})
      for (const auto& n : *names)
        if (n == o.status_channel)
          throw usage_error{"--status-channel " + transport::printable(n) + " is a bridged channel too"};
  }
  // Without a key file the key lists in main stay empty, and outbound::publish takes the front of
  // the encryption keys without asking.
  if (o.encrypt && !o.key_file) throw usage_error{"--encrypt needs --key-file: its keys encrypt and decrypt"};
  if (o.password_file && o.username.empty()) throw usage_error{"--password-file needs --username"};
  if (!o.broker.tls && (!o.cafile.empty() || !o.cert.empty() || !o.key.empty()))
    throw usage_error{"--cafile, --cert and --key need an mqtts:// broker"};
  // True when exactly one of the two is empty; both or neither is fine.
  if (o.cert.empty() != o.key.empty()) throw usage_error{"--cert and --key go together"};
  return o;
}

std::string subscribe_all_filter(const std::string& prefix) {
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the filter is "+" alone.
  // "orbiquill/" gives "orbiquill/+", and "site/acct-" gives "site/+", which also brings topics
  // such as "site/other".
  return prefix.substr(0, prefix.rfind('/') + 1) + "+";
}

std::optional<std::string> name_of_topic(const std::string& prefix, const std::string& topic) {
  // The reverse of prefix + name in outbound. A topic equal to the prefix is refused as well, so
  // the name is never empty. With "orbiquill/", "orbiquill/cpu" gives "cpu", while "orbiquill/a/b"
  // fails below for its second level.
  if (topic.size() <= prefix.size() || topic.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  std::string name = topic.substr(prefix.size());
  if (name.find('/') != std::string::npos) return std::nullopt;
  return name;
}

}  // namespace oq::bridge
