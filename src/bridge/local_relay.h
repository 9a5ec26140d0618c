// SPDX-License-Identifier: MIT
// The bridge's view of the relay server on this machine: all it needs, in one place,
// so that it can move onto the client library without touching the rest.
#pragma once

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

namespace oq::bridge {

// A local pipe did not answer in time, or the server ended the connection.
class local_error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class local_relay {
 public:
  explicit local_relay(std::chrono::milliseconds timeout) : timeout_(timeout) {}

  // The channel's latest line (fields joined by TAB, no CR LF; empty when it has none
  // yet), by a connection of its own that is left at once: a channel serves one
  // receiver at a time. Throws local_error.
  std::string get(const std::string& name) const;

  // A host connection kept open between lines.
  class host {
   public:
    host(const local_relay& relay, std::string name);
    ~host();
    // Makes sure a connection is open and the channel runs: when its host pipe does
    // not answer, registers the name. Throws local_error.
    void open();
    // Sends one line (no CR LF in it) on the open connection. Throws local_error; the
    // next open() connects anew.
    void write(const std::string& line);
    // Whether a connection is open and the server has not ended it. Never waits.
    bool alive();
    void close();

   private:
    struct impl;
    const local_relay& relay_;
    std::string name_;
    std::unique_ptr<impl> impl_;
  };

 private:
  void register_channel(const std::string& name) const;
  std::chrono::milliseconds timeout_;
};

std::string host_pipe(const std::string& name);
std::string receiver_pipe(const std::string& name);

}  // namespace oq::bridge
