// SPDX-License-Identifier: MIT
#include "bridge/local_relay.h"

#include <algorithm>

#include "transport/client.h"
#include "transport/framing.h"

namespace oq::bridge {

using transport::clock;
using namespace std::chrono_literals;

std::string host_pipe(const std::string& name) { return "oq_td_pipe-" + name + "-H"; }
std::string receiver_pipe(const std::string& name) { return "oq_td_pipe-" + name + "-R"; }

namespace {

std::unique_ptr<transport::client_stream> connect(const std::string& pipe, std::chrono::milliseconds timeout) {
  try {
    return transport::connect_client(pipe, timeout);
  } catch (const transport::connect_error& e) {
    throw local_error(e.what());
  }
}

}  // namespace

std::string local_relay::get(const std::string& name) const {
  const std::string pipe = receiver_pipe(name);
  auto s = connect(pipe, timeout_);
  const auto deadline = clock::now() + timeout_;
  if (!s->write_all("get\r\n")) throw local_error("the server closed pipe " + pipe);
  // The first line is the answer, or the line that the pipe's first client is sent
  // unasked at connection: both are the data of this moment.
  transport::line_buffer in;
  char buf[4096];
  for (;;) {
    std::optional<std::string> line;
    try {
      line = in.take_line();
    } catch (const std::exception&) {
      throw local_error("an answer too long on pipe " + pipe);
    }
    if (line) {
      line->pop_back();
      if (!line->empty() && line->back() == '\r') line->pop_back();
      return *line;
    }
    long n = s->read_some(buf, sizeof buf, deadline);
    if (n < 0) throw local_error("no answer on pipe " + pipe + " in time");
    if (n == 0) throw local_error("the server closed pipe " + pipe);
    in.append(buf, static_cast<std::size_t>(n));
  }
}

void local_relay::register_channel(const std::string& name) const {
  auto s = connect("oq_init_pipe", timeout_);
  if (!s->write_all(name + "\r\n") || !s->finish(clock::now() + timeout_))
    throw local_error("the server did not take the registration of " + name + " on pipe oq_init_pipe");
}

struct local_relay::host::impl {
  std::unique_ptr<transport::client_stream> stream;
};

local_relay::host::host(const local_relay& relay, std::string name)
    : relay_(relay), name_(std::move(name)), impl_(std::make_unique<impl>()) {}

local_relay::host::~host() = default;

void local_relay::host::close() { impl_->stream.reset(); }

bool local_relay::host::alive() {
  if (!impl_->stream) return false;
  // The server never writes on a host pipe: anything readable is its hang-up.
  char c;
  if (impl_->stream->read_some(&c, 1, clock::now()) == -1) return true;
  close();
  return false;
}

void local_relay::host::open() {
  if (!alive()) {
    const std::string pipe = host_pipe(name_);
    // A running channel whose host pipe is free takes the connection at once; one that
    // does not answer soon is taken for not running and registered.
    try {
      impl_->stream = transport::connect_client(pipe, std::min<std::chrono::milliseconds>(relay_.timeout_, 250ms));
    } catch (const transport::connect_error&) {
      relay_.register_channel(name_);
      impl_->stream = connect(pipe, relay_.timeout_);
    }
  }
}

void local_relay::host::write(const std::string& line) {
  if (!impl_->stream) throw local_error("no connection to pipe " + host_pipe(name_));
  if (!impl_->stream->write_all(line + "\r\n")) {
    close();
    throw local_error("the server closed pipe " + host_pipe(name_));
  }
}

}  // namespace oq::bridge
