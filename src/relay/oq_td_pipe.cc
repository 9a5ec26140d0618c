// SPDX-License-Identifier: MIT
#include "relay/oq_td_pipe.h"

#include <algorithm>
#include <system_error>
#include <thread>

#include "relay/console.h"
#include "relay/entry.h"
#include "relay/watchers.h"

namespace oq::relay {

std::mutex oq_td_pipe::working_pipes_lock;
std::unordered_set<std::string> oq_td_pipe::working_pipes;

namespace {

constexpr int error_pipe_busy = 231;  // Windows: the name is held by an open pipe

std::string remove_all(std::string text, const std::string& what) {
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos))
    text.erase(pos, what.size());
  return text;
}

// Never destroyed: channel threads are detached and may still start or run while the
// process exits, after namespace-scope objects are gone.
const std::shared_ptr<const transport::data_to_write>& empty_value() {
  static const auto* value =
      new std::shared_ptr<const transport::data_to_write>(std::make_shared<const transport::data_to_write>(std::string()));
  return *value;
}

// "[NAME] " for console lines. Built by appending: GCC 12 warns falsely (-Wrestrict)
// on "literal" + std::string&&.
std::string tag_of(const std::string& name) {
  std::string tag = "[";
  tag += printable(name);
  tag += "] ";
  return tag;
}

bool has_get(const transport::line_fields& fields) {
  return std::find(fields.begin(), fields.end(), "get") != fields.end();
}

}  // namespace

oq_td_pipe::oq_td_pipe(std::string name, transport::transport& t)
    : pipeclass(t),
      td_pipename(std::move(name)),
      td_accounts(remove_all(td_pipename, tradingdata_pipe_prefix)),
      trading_data(empty_value()),
      last_sent_data(empty_value()) {
  const std::string host_key = transport::names::host_key(td_pipename);
  const std::string receiver_key = transport::names::receiver_key(td_pipename);
  host_pipe = create_pipe(tradingdata_pipe_prefix + host_key);
  receiver_pipe = create_pipe(tradingdata_pipe_prefix + receiver_key);
  const std::string tag = tag_of(td_pipename);

  const bool host_started = host_pipe && claim(host_key);
  if (!host_started && !RELEASE) print_event(tag + "Host already exists or failed to establish");

  bool receiver_started = receiver_pipe && claim(receiver_key);
  std::thread receiver;
  if (receiver_started) {
    try {
      receiver = std::thread(&oq_td_pipe::run_end, this, &oq_td_pipe::receiver_action, "receiver");
    } catch (const std::system_error& e) {
      report_error(tag + "cannot start the receiver end: " + e.what());
      unclaim(receiver_key);
      receiver_started = false;
    }
  }
  if (!receiver_started && !RELEASE) print_event(tag + "Receiver already exists or failed to establish");

  // A registration of a name that runs already starts nothing, and watchers hear nothing of it.
  const bool runs = host_started || receiver_started;
  if (runs) watch_id = watch_channel_started(td_pipename, empty_value());

  // The channel's own task serves the host end, so a channel costs two threads, not three.
  if (host_started) run_end(&oq_td_pipe::host_action, "host");
  if (receiver.joinable()) receiver.join();

  // Pipes whose end did not start are dropped with the object; that never removes a
  // pipe that a running channel of the same name uses.
  if (host_started) release(*host_pipe, host_key, "host closed");
  if (receiver_started) release(*receiver_pipe, receiver_key, "receiver closed");
  // Only now may the name run again, so a watcher told of the end can register it anew.
  if (runs) watch_channel_ended(td_pipename, watch_id);
}

bool oq_td_pipe::is_running(const std::string& key) {
  std::lock_guard lock(working_pipes_lock);
  return working_pipes.count(key) != 0;
}

bool oq_td_pipe::claim(const std::string& key) {
  std::lock_guard lock(working_pipes_lock);
  return working_pipes.insert(key).second;
}

void oq_td_pipe::unclaim(const std::string& key) {
  std::lock_guard lock(working_pipes_lock);
  working_pipes.erase(key);
}

transport::pipe_handle oq_td_pipe::create_pipe(const std::string& pipe_name) {
  try {
    return pipeclass.createpipe(pipe_name);
  } catch (const transport::pipe_error& e) {
    if (!RELEASE && e.code() == error_pipe_busy)
      print_event("Creating pipe[" + printable(pipe_name) + "] but it already exists");
  } catch (const std::exception&) {
  }
  return nullptr;
}

void oq_td_pipe::run_end(void (oq_td_pipe::*action)(), const char* end) {
  try {
    (this->*action)();
  } catch (const std::exception& e) {
    report_error(tag_of(td_pipename) + end + " end stopped: " + e.what());
  }
}

void oq_td_pipe::release(transport::pipe& p, const std::string& key, const char* message) {
  const std::string tag = tag_of(td_pipename);
  // A failure here must not keep the key registered, or the name could never run again.
  try {
    pipeclass.disconnectpipe(p);
  } catch (const std::exception& e) {
    report_error(tag + e.what());
  }
  try {
    pipeclass.closepipe(p);
  } catch (const std::exception& e) {
    report_error(tag + e.what());
  }
  unclaim(key);
  print_event(tag + message);
}

oq_td_pipe::channel_data oq_td_pipe::current_data() {
  std::lock_guard lock(trading_data_lock);
  return trading_data;
}

std::optional<transport::line_fields> oq_td_pipe::read_line(transport::pipe& p, const char* end) {
  try {
    return pipeclass.readpipe(p);
  } catch (const transport::bad_line& e) {
    // One bad client must not end the channel: its line is dropped, and so is it.
    report_error(tag_of(td_pipename) + end + ": " + e.what() + "; client disconnected");
    return std::nullopt;
  }
}

void oq_td_pipe::next_client(transport::pipe& p) {
  pipeclass.disconnectpipe(p);
  pipeclass.connectpipe(p);
}

void oq_td_pipe::host_action() {
  transport::pipe& p = *host_pipe;
  const std::string received = tag_of(td_accounts) + "signal received";
  pipeclass.connectpipe(p);
  for (;;) {
    auto line = read_line(p, "host");
    if (!line) {
      next_client(p);
      continue;
    }
    auto data = std::make_shared<const transport::data_to_write>(std::move(*line));
    {
      std::lock_guard lock(trading_data_lock);
      trading_data = data;
    }
    watch_channel_data(td_pipename, watch_id, std::move(data));
    print_event(received);
  }
}

void oq_td_pipe::receiver_action() {
  transport::pipe& p = *receiver_pipe;
  const std::string sent = tag_of(td_accounts) + "signal sent";
  pipeclass.connectpipe(p);
  // Only the pipe's first client is sent the data without asking.
  pipeclass.writepipe(p, *current_data());
  for (;;) {
    auto line = read_line(p, "receiver");
    if (!line) {
      next_client(p);
      continue;
    }
    if (!has_get(*line)) continue;
    channel_data data = current_data();
    pipeclass.writepipe(p, *data);
    if (*data != *last_sent_data) print_event(sent);
    last_sent_data = std::move(data);
  }
}

}  // namespace oq::relay
