// SPDX-License-Identifier: MIT
#include "memory_transport.h"

#include <mutex>
#include <utility>
#include <vector>

namespace oq::test {

// Stands in for real pipes with in-memory strings, so that channel code and test clients can talk
// within one process. The server side creates a named pipe, takes a waiting client as the pipe's
// current connection, then reads and writes until it disconnects; the test side connects by name
// and sends or reads through the connection. Both sides share one mutex and one condition variable
// per transport, so a change that a waiter's predicate depends on has to be followed by a notify.
// Destroying a handle gives up its pipe's name, even without closepipe.
struct memory_transport::handle final : oq::transport::pipe {
  memory_transport* t;
  std::shared_ptr<pipe_state> s;
  handle(memory_transport* tr, std::shared_ptr<pipe_state> st) : t(tr), s(std::move(st)) {}
  ~handle() override { t->release(s); }
};

// Never freed: detached channel threads of a test may use it after the test. Kept
// reachable, so that leak checkers do not take it for a leak.
memory_transport& new_memory_transport() {
  static std::mutex m;
  static auto* all = new std::vector<memory_transport*>;  // not destroyed at exit either
  std::lock_guard lock(m);
  return *all->emplace_back(new memory_transport);
}

// The predicate is false for good, so a parked thread never returns from here; the wait gives up
// the mutex, which leaves the transport usable to others.
void memory_transport::park_if_parked(std::unique_lock<std::mutex>& lock) {
  if (parked_) cv_.wait(lock, [] { return false; });
}

void memory_transport::park() {
  std::lock_guard lock(m_);
  parked_ = true;
  // Wakes threads blocked in connectpipe and readpipe: their predicates test parked_, and they
  // then park themselves.
  cv_.notify_all();
}

void memory_transport::release(const std::shared_ptr<pipe_state>& s) {
  std::lock_guard lock(m_);
  auto it = pipes_.find(s->name);
  // Runs twice for a pipe that is closed and then destroyed. Comparing the state, not just the
  // name, keeps the second call from removing a pipe created under the same name in between.
  if (it != pipes_.end() && it->second == s) pipes_.erase(it);
  if (s->current) s->current->server_closed_ = true;
  cv_.notify_all();
}

// The cast is unchecked, so the pipe must come from createpipe. The returned copy keeps the state
// alive through a wait, even if the pipe is released meanwhile.
std::shared_ptr<memory_transport::pipe_state> memory_transport::state_of(oq::transport::pipe& p) {
  return static_cast<handle&>(p).s;
}

oq::transport::pipe_handle memory_transport::createpipe(const std::string& name) {
  std::unique_lock lock(m_);
  park_if_parked(lock);
  // An injected failure is used up by one call, and is tested before the busy check.
  if (auto f = create_failures_.find(name); f != create_failures_.end()) {
    int code = f->second;
    create_failures_.erase(f);
    throw oq::transport::pipe_error(code, "createpipe " + name + ": injected failure");
  }
  if (pipes_.count(name)) throw oq::transport::pipe_error(231, "createpipe " + name + ": All pipe instances are busy.");
  auto s = std::make_shared<pipe_state>();
  s->name = name;
  pipes_[name] = s;
  cv_.notify_all();
  return std::make_unique<handle>(this, s);
}

void memory_transport::connectpipe(oq::transport::pipe& p) {
  auto s = state_of(p);
  std::unique_lock lock(m_);
  park_if_parked(lock);
  if (auto f = connect_failures_.find(s->name); f != connect_failures_.end() && f->second > 0) {
    --f->second;
    throw oq::transport::pipe_error(232, "connectpipe " + s->name + ": injected failure");
  }
  s->listening = true;
  cv_.notify_all();
  // Clients are taken in the order they came; one that queued before this call is taken at once.
  cv_.wait(lock, [&] { return parked_ || !s->waiting.empty(); });
  park_if_parked(lock);
  s->current = s->waiting.front();
  s->waiting.pop_front();
  s->listening = false;
  cv_.notify_all();
}

void memory_transport::disconnectpipe(oq::transport::pipe& p) {
  auto s = state_of(p);
  std::unique_lock lock(m_);
  park_if_parked(lock);
  if (s->current) s->current->server_closed_ = true;
  s->current = nullptr;
  ++s->disconnects;
  cv_.notify_all();
}

void memory_transport::closepipe(oq::transport::pipe& p) { release(state_of(p)); }

std::optional<oq::transport::line_fields> memory_transport::readpipe(oq::transport::pipe& p) {
  auto s = state_of(p);
  std::unique_lock lock(m_);
  park_if_parked(lock);
  auto c = s->current;
  if (!c) return std::nullopt;
  cv_.wait(lock, [&] { return parked_ || c->client_closed_ || c->to_server_.find('\n') != std::string::npos; });
  park_if_parked(lock);
  // Complete lines are delivered even after the client closed; only an unfinished tail is dropped.
  // With "a\nb" sent and then closed, the first read yields "a" and the second clears "b" and
  // reports the end.
  auto lf = c->to_server_.find('\n');
  if (lf == std::string::npos) {
    c->to_server_.clear();
    return std::nullopt;
  }
  std::string line = c->to_server_.substr(0, lf + 1);
  c->to_server_.erase(0, lf + 1);
  return oq::transport::split_line(line);
}

bool memory_transport::writepipe(oq::transport::pipe& p, const oq::transport::data_to_write& data) {
  auto s = state_of(p);
  std::unique_lock lock(m_);
  park_if_parked(lock);
  auto c = s->current;
  if (!c || c->client_closed_) return false;
  c->to_client_ += oq::transport::frame(data);
  cv_.notify_all();
  return true;
}

// The time limit applies to each of two waits, for the name to exist and for the server to take
// the client, so a call can last twice as long.
std::shared_ptr<memory_transport::connection> memory_transport::connect(const std::string& name,
                                                                        std::chrono::milliseconds within) {
  auto c = std::make_shared<connection>();
  c->t_ = this;
  std::unique_lock lock(m_);
  if (!cv_.wait_for(lock, within, [&] { return pipes_.count(name) != 0; })) return nullptr;
  auto s = pipes_[name];
  s->waiting.push_back(c);
  cv_.notify_all();
  // A server that took the client and already disconnected it also counts as success, as current
  // may have moved on before this thread wakes.
  if (!cv_.wait_for(lock, within, [&] { return s->current == c || c->server_closed_; })) {
    // Without this, a later connectpipe would take a client that has given up.
    std::erase(s->waiting, c);
    return nullptr;
  }
  return c;
}

void memory_transport::fail_create(const std::string& name, int code) {
  std::lock_guard lock(m_);
  create_failures_[name] = code;
}

void memory_transport::fail_connect(const std::string& name, int times) {
  std::lock_guard lock(m_);
  // Counts add up: 2 and then 1 make the next three connectpipe calls fail.
  connect_failures_[name] += times;
}

bool memory_transport::exists(const std::string& name) {
  std::lock_guard lock(m_);
  return pipes_.count(name) != 0;
}

bool memory_transport::wait_listening(const std::string& name, std::chrono::milliseconds within) {
  std::unique_lock lock(m_);
  return cv_.wait_for(lock, within, [&] {
    auto it = pipes_.find(name);
    return it != pipes_.end() && it->second->listening;
  });
}

int memory_transport::disconnects(const std::string& name) {
  std::lock_guard lock(m_);
  auto it = pipes_.find(name);
  // The count belongs to the pipe's state, so after a release the answer is -1.
  return it == pipes_.end() ? -1 : it->second->disconnects;
}

void memory_transport::connection::send(const std::string& bytes) {
  std::lock_guard lock(t_->m_);
  if (client_closed_ || server_closed_) return;
  to_server_ += bytes;
  t_->cv_.notify_all();
}

// Waits for a full line only, so lines written before the server disconnected can still be read.
std::optional<std::string> memory_transport::connection::read_line(std::chrono::milliseconds within) {
  std::unique_lock lock(t_->m_);
  if (!t_->cv_.wait_for(lock, within, [&] { return to_client_.find('\n') != std::string::npos; }))
    return std::nullopt;
  auto lf = to_client_.find('\n');
  std::string line = to_client_.substr(0, lf + 1);
  to_client_.erase(0, lf + 1);
  return line;
}

// Takes whatever is left without waiting, including an unfinished line.
std::string memory_transport::connection::unread() {
  std::lock_guard lock(t_->m_);
  return std::exchange(to_client_, {});
}

bool memory_transport::connection::ended_by_server() {
  std::lock_guard lock(t_->m_);
  return server_closed_;
}

void memory_transport::connection::close() {
  std::lock_guard lock(t_->m_);
  client_closed_ = true;
  t_->cv_.notify_all();
}

}  // namespace oq::test
