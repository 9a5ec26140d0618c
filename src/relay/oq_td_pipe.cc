// SPDX-License-Identifier: MIT
#include "relay/oq_td_pipe.h"

#include <algorithm>
#include <chrono>
#include <new>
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

oq_td_pipe::oq_td_pipe(std::string name, transport::transport& t, started_callback told)
    : pipeclass(t),
      td_pipename(std::move(name)),
      td_accounts(remove_all(td_pipename, tradingdata_pipe_prefix)),
      trading_data(empty_value()),
      last_sent_data(empty_value()) {
  auto tell = [&](start_outcome::kind k, std::string reason = {}) {
    if (told) told(start_outcome{k, std::move(reason)});
  };
  const std::string host_key = transport::names::host_key(td_pipename);
  const std::string receiver_key = transport::names::receiver_key(td_pipename);
  std::string host_failure, receiver_failure;
  host_pipe = create_pipe(tradingdata_pipe_prefix + host_key, host_failure);
  receiver_pipe = create_pipe(tradingdata_pipe_prefix + receiver_key, receiver_failure);
  const std::string tag = tag_of(td_pipename);

  if (!claim_both(host_key, receiver_key)) {
    // The name runs: its pipes are the running channel's, and are left as they are.
    if (!RELEASE) {
      print_event(tag + "Host already exists or failed to establish");
      print_event(tag + "Receiver already exists or failed to establish");
    }
    tell(start_outcome::kind::running);
    return;
  }
  std::string failure = !host_pipe ? host_failure : !receiver_pipe ? receiver_failure : std::string();
  std::thread receiver;
  if (failure.empty()) {
    try {
      receiver = std::thread(&oq_td_pipe::run_end, this, &oq_td_pipe::receiver_action, "receiver");
    } catch (const std::system_error& e) {
      failure = std::string("cannot start the receiver end's thread: ") + e.what();
    }
  }
  if (!failure.empty()) {
    if (!RELEASE) {
      if (!host_pipe) print_event(tag + "Host already exists or failed to establish");
      if (!receiver_pipe || host_pipe) print_event(tag + "Receiver already exists or failed to establish");
    }
    // Released whole: no node of it stays and its keys are free, so registering the
    // name again starts it.
    for (auto* p : {&host_pipe, &receiver_pipe}) {
      if (!*p) continue;
      try {
        pipeclass.closepipe(**p);
      } catch (const std::exception& e) {
        report_error(tag + e.what());
      }
    }
    unclaim(host_key);
    unclaim(receiver_key);
    failure = printable(failure);
    report_error(tag + "relay not started: " + failure);
    tell(start_outcome::kind::refused, failure);
    return;
  }

  watch_id = watch_channel_started(td_pipename, empty_value());
  tell(start_outcome::kind::started);
  // The channel's own task serves the host end, so a channel costs two threads, not three.
  run_end(&oq_td_pipe::host_action, "host");
  receiver.join();
  release(*host_pipe, host_key, "host closed");
  release(*receiver_pipe, receiver_key, "receiver closed");
  // Only now may the name run again, so a watcher told of the end can register it anew.
  watch_channel_ended(td_pipename, watch_id);
}

bool oq_td_pipe::is_running(const std::string& key) {
  std::lock_guard lock(working_pipes_lock);
  return working_pipes.count(key) != 0;
}

bool oq_td_pipe::claim_both(const std::string& a, const std::string& b) {
  std::lock_guard lock(working_pipes_lock);
  if (working_pipes.count(a) || working_pipes.count(b)) return false;
  working_pipes.insert(a);
  working_pipes.insert(b);
  return true;
}

void oq_td_pipe::unclaim(const std::string& key) {
  std::lock_guard lock(working_pipes_lock);
  working_pipes.erase(key);
}

transport::pipe_handle oq_td_pipe::create_pipe(const std::string& pipe_name, std::string& failure) {
  try {
    return pipeclass.createpipe(pipe_name);
  } catch (const transport::pipe_error& e) {
    if (!RELEASE && e.code() == error_pipe_busy)
      print_event("Creating pipe[" + printable(pipe_name) + "] but it already exists");
    failure = e.what();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  return nullptr;
}

void oq_td_pipe::run_end(void (oq_td_pipe::*action)(), const char* end) {
  try {
    (this->*action)();
  } catch (const std::exception& e) {
    // The other end, stopped for this one, ends quietly.
    if (!stopping())
      report_error(tag_of(td_pipename) + end + " end stopped: " + printable(e.what()) +
                   (pipeclass.stops() ? "; the channel is released whole (register it again to start it)"
                                      : "; the channel is released once its other end has ended"));
  }
  // An end must never run alone: its clients would be served by half a channel.
  stop();
}

void oq_td_pipe::stop() {
  {
    std::lock_guard lock(stop_lock);
    stopped = true;
  }
  stop_wake.notify_all();
  pipeclass.stoppipe(*host_pipe);
  pipeclass.stoppipe(*receiver_pipe);
}

bool oq_td_pipe::stopping() {
  std::lock_guard lock(stop_lock);
  return stopped;
}

void oq_td_pipe::recovered(shortage& s, const char* end) {
  if (s.said) report_error(tag_of(td_pipename) + end + " end serves again");
  s = shortage{};
}

void oq_td_pipe::connect(transport::pipe& p, const char* end) {
  using namespace std::chrono_literals;
  const std::string tag = tag_of(td_pipename);
  shortage& short_of = &p == host_pipe.get() ? host_shortage : receiver_shortage;
  for (;;) {
    std::string why;
    try {
      pipeclass.connectpipe(p);
      // A shortage ends with a connection that went whole: the one before this one, as
      // a connection without replies is told only at the next connectpipe.
      if (short_of.connected) recovered(short_of, end);
      short_of.connected = true;
      return;
    } catch (const transport::pipe_error& e) {
      if (!transport::transient_error(e.code()) || stopping()) throw;
      why = e.what();
    } catch (const std::bad_alloc&) {
      if (stopping()) throw;
      why = "out of memory";
    }
    // Said once, not at every try: the end goes on trying without spinning.
    if (!short_of.said)
      report_error(tag + end + " end: " + printable(why) +
                   "; its clients wait until the server has what it lacks (the open-file limit, if this goes on)");
    short_of.said = true;
    short_of.connected = false;
    std::unique_lock lock(stop_lock);
    if (stop_wake.wait_for(lock, short_of.pause, [this] { return stopped; }))
      throw std::runtime_error(std::string(end) + " end stopped");
    short_of.pause = std::min<std::chrono::milliseconds>(2 * short_of.pause, 1s);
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
  } catch (const std::bad_alloc&) {
    // No memory for this client's line: it goes, and the channel stays.
    report_error(tag_of(td_pipename) + end + ": out of memory for a client's line; client disconnected");
    return std::nullopt;
  }
}

void oq_td_pipe::next_client(transport::pipe& p) {
  pipeclass.disconnectpipe(p);
  connect(p, &p == host_pipe.get() ? "host" : "receiver");
}

void oq_td_pipe::host_action() {
  transport::pipe& p = *host_pipe;
  const std::string received = tag_of(td_accounts) + "signal received";
  connect(p, "host");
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
  connect(p, "receiver");
  // Only the pipe's first client is sent the data without asking. A reply that went
  // out ends a shortage at once: the connection had its reply stream.
  if (pipeclass.writepipe(p, *current_data())) recovered(receiver_shortage, "receiver");
  for (;;) {
    auto line = read_line(p, "receiver");
    if (!line) {
      next_client(p);
      continue;
    }
    if (!has_get(*line)) continue;
    channel_data data = current_data();
    if (pipeclass.writepipe(p, *data)) recovered(receiver_shortage, "receiver");
    if (*data != *last_sent_data) print_event(sent);
    last_sent_data = std::move(data);
  }
}

}  // namespace oq::relay
