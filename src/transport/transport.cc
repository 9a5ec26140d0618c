// SPDX-License-Identifier: MIT
#include "transport/transport.h"

#include "transport/client.h"

namespace oq::transport {

namespace {
[[noreturn]] void unsupported(const char* op, const std::string& name) {
  // Code 0 because no system call failed. As this never returns, createsharedpipe and acceptpipe
  // need no return value.
  throw pipe_error(0, std::string(op) + " " + name + ": this transport has no shared pipes");
}
}  // namespace

pipe_handle transport::createsharedpipe(const std::string& name) { unsupported("createsharedpipe", name); }
pipe_handle transport::acceptpipe(pipe&) { unsupported("acceptpipe", "pipe"); }
void transport::cancelpipe(pipe&) noexcept {}
void transport::stoppipe(pipe&) noexcept {}
bool transport::trywritepipe(pipe&, std::string_view) { return false; }

bool transport::waitwritable(pipe&) { return true; }

bool transport::writeline(pipe& connection, std::string_view head, const line_fields& fields) {
  std::string line(head);
  for (const auto& f : fields) {
    line += '\t';
    line += f;
  }
  // The line end is left to writepipe: head "a" with fields "b" and "c\n" is passed on as
  // "a\tb\tc". Without fields, the head goes out unchanged.
  if (!fields.empty() && !line.empty() && line.back() == '\n') line.pop_back();
  return writepipe(connection, line);
}

bool client_stream::read_to_end(clock::time_point deadline) {
  char sink[4096];
  for (;;) {
    // The bytes are discarded, since only the outcome matters: 0 means the stream ended, a
    // negative value that the deadline passed first.
    long n = read_some(sink, sizeof sink, deadline);
    if (n == 0) return true;
    if (n < 0) return false;
  }
}

}  // namespace oq::transport
