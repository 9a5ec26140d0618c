// SPDX-License-Identifier: MIT
// A get through liborbiquill against the client tool's former loop, on one running
// server: oq-lib-bench [ROUNDS]. HOME decides the pipe directory, as for any client.
//   one-shot: oq_get (connect, two requests at once, read, leave) against connect,
//             get, read, get, read, leave (the tool's get before the library);
//   held:     oq_request on a kept receiver connection against one get and one read.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "orbiquill.h"
#include "transport/client.h"
#include "transport/framing.h"

namespace {

using oq::transport::clock;

std::string read_line(oq::transport::client_stream& s, oq::transport::line_buffer& b) {
  char buf[4096];
  for (;;) {
    if (auto l = b.take_line()) return *l;
    long n = s.read_some(buf, sizeof buf, clock::now() + std::chrono::seconds(10));
    if (n <= 0) {
      std::fprintf(stderr, "no answer\n");
      std::exit(1);
    }
    b.append(buf, static_cast<std::size_t>(n));
  }
}

template <typename F>
double median_us(int rounds, F&& f) {
  std::vector<double> t;
  for (int i = 0; i < rounds; ++i) {
    auto a = clock::now();
    f();
    t.push_back(std::chrono::duration<double, std::micro>(clock::now() - a).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 2000;
  oq_error e{};
  if (oq_register("LIBBENCH", 10000, &e) != OQ_OK) return std::fprintf(stderr, "%s\n", e.message), 1;
  oq_conn* h = nullptr;
  if (oq_host_open("LIBBENCH", 10000, &h, &e) != OQ_OK) return std::fprintf(stderr, "%s\n", e.message), 1;
  oq_send(h, "EURUSD\tbuy\t1.0850");
  oq_finish(h);
  oq_close(h);
  char buf[256];
  const std::string pipe = "oq_td_pipe-LIBBENCH-R";
  for (int pass = 0; pass < 2; ++pass) {  // the first pass warms up
    double lib = median_us(rounds, [&] {
      if (oq_get("LIBBENCH", 10000, buf, sizeof buf, nullptr, &e) != OQ_OK) std::exit(1);
    });
    double tool = median_us(rounds, [&] {
      auto s = oq::transport::connect_client(pipe, std::chrono::seconds(10));
      oq::transport::line_buffer b;
      for (int i = 0; i < 2; ++i) {
        s->write_all("get\r\n");
        read_line(*s, b);
      }
    });
    oq_conn* r = nullptr;
    if (oq_receiver_open("LIBBENCH", 10000, &r, &e) != OQ_OK) return 1;
    double held_lib = median_us(rounds, [&] {
      if (oq_request(r, buf, sizeof buf, nullptr) != OQ_OK) std::exit(1);
    });
    oq_close(r);
    auto s = oq::transport::connect_client(pipe, std::chrono::seconds(10));
    oq::transport::line_buffer b;
    s->write_all("get\r\n");
    read_line(*s, b);
    double held_raw = median_us(rounds, [&] {
      s->write_all("get\r\n");
      read_line(*s, b);
    });
    s.reset();
    if (pass == 1)
      std::printf("median of %d, microseconds\none-shot get: library %.1f, former tool loop %.1f (ratio %.2f)\n"
                  "held connection: oq_request %.1f, one get and read %.1f (ratio %.2f)\n",
                  rounds, lib, tool, lib / tool, held_lib, held_raw, held_lib / held_raw);
  }
  return 0;
}
