// SPDX-License-Identifier: MIT
#include "transport/transport.h"

namespace oq::transport {

namespace {
[[noreturn]] void unsupported(const char* op, const std::string& name) {
  throw pipe_error(0, std::string(op) + " " + name + ": this transport has no shared pipes");
}
}  // namespace

pipe_handle transport::createsharedpipe(const std::string& name) { unsupported("createsharedpipe", name); }
pipe_handle transport::acceptpipe(pipe&) { unsupported("acceptpipe", "pipe"); }
void transport::cancelpipe(pipe&) noexcept {}

}  // namespace oq::transport
