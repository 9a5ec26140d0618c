// SPDX-License-Identifier: MIT
// Helpers that the tests of the server and the client tool as processes share. Each
// test program that includes this defines OQ_CLIENT_PATH (the client tool of this build).
#pragma once

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "harness.h"

namespace oq::test {

// The client tool's command line (with the runner, if any), with `args` after it.
inline std::vector<std::string> client_command(const std::vector<std::string>& args) {
  std::vector<std::string> argv;
  if (const char* r = std::getenv("OQ_TEST_RUNNER"); r && *r) argv.push_back(r);
  const char* c = std::getenv("OQ_TEST_CLIENT");
  argv.push_back(c && *c ? c : OQ_CLIENT_PATH);
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// Registers PREFIX0, PREFIX1, ... up to `count` names against a server at one of its
// limits: each is started until one is refused, and none starts after that. `refused`
// checks the client's answer to each refused name.
struct registrations {
  std::vector<std::string> started;
  int refused = 0;
  bool started_after_refusal = false;
};
inline registrations register_until_refused(const sandbox& box, const std::string& prefix, int count,
                                            const std::function<void(const std::string&, const result&)>& refused) {
  registrations out;
  for (int i = 0; i < count; ++i) {
    const std::string name = prefix + std::to_string(i);
    auto r = client(box, {"register", name});
    if (r.status == 0) {
      out.started_after_refusal |= out.refused != 0;
      out.started.push_back(name);
      continue;
    }
    refused(name, r);
    ++out.refused;
  }
  return out;
}

}  // namespace oq::test
