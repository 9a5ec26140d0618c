// SPDX-License-Identifier: MIT
// oq-bench-win.exe: the Windows side of scripts/bench, run under Wine.
//
//   serve --pipe NAME      a raw named-pipe ping-pong: the pipe settings and the reads
//                          of the relay's Windows transport (a peek, then a ReadFile up
//                          to the LF), then one WriteFile of a 60-byte line
//   rtt --pipe NAME ...    round trips of "get" from one client, the same client for
//                          the relay and for the ping-pong
//   take --pipe NAME       connects, reads the line that a relay's receiver pipe sends
//                          its first client unasked, leaves
//   send --pipe NAME --line LINE
//                          connects, writes LINE with CR LF, waits until the server
//                          has read it, leaves (registration and host data for the relay)
//
// A client waits up to --timeout seconds (default 60) for its pipe to appear: the
// first program of a fresh Wine session takes seconds to start. Samples go to --out as
// native int64 nanoseconds; a JSON summary to standard output. Every failure names the
// call, the pipe and the system's message on standard error, and exits 1.
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_args.h"

namespace {

using oq::bench::args;

std::int64_t now_ns() {
  static LARGE_INTEGER freq = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return f;
  }();
  LARGE_INTEGER c;
  QueryPerformanceCounter(&c);
  return static_cast<std::int64_t>(static_cast<double>(c.QuadPart) * 1e9 / static_cast<double>(freq.QuadPart));
}

std::string system_message(DWORD code) {
  char* text = nullptr;
  DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string out(text ? text : "", n);
  if (text) LocalFree(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
  if (out.empty()) out = "Windows error";
  return out + " (" + std::to_string(code) + ")";
}

// One write, so that the line reaches the driver's log whole and at once.
[[noreturn]] void fail(const std::string& what) {
  const std::string line = "oq-bench-win: " + what + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  std::exit(1);
}

// `code` is taken by the caller right after the failed call, before anything else
// can change the thread's last error.
[[noreturn]] void fail(const std::string& call, const std::string& pipe, DWORD code) {
  fail(call + " " + pipe + ": " + system_message(code));
}

std::string full_name(const std::string& name) { return "\\\\.\\pipe\\" + name; }

std::string data_line() {
  std::string line = "seq=0\tEURUSD\tbuy\t1.08500\t0.10\t";
  while (line.size() < 58) line += 'x';
  line.resize(58);
  return line + "\r\n";
}

std::string seconds(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g s", s);
  return buf;
}

// Waits for the pipe to appear (not found) or to be free (busy); any other failure
// is final.
HANDLE open_client(const std::string& full, double timeout_s) {
  const ULONGLONG start = GetTickCount64();
  const auto timeout_ms = static_cast<ULONGLONG>(timeout_s * 1000);
  for (;;) {
    HANDLE h = CreateFileA(full.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) return h;
    const DWORD e = GetLastError();
    if (e != ERROR_FILE_NOT_FOUND && e != ERROR_PIPE_BUSY) fail("CreateFile", full, e);
    if (GetTickCount64() - start > timeout_ms)
      fail("CreateFile " + full + ": " + system_message(e) + "; still so after " + seconds(timeout_s));
    if (e == ERROR_PIPE_BUSY)
      WaitNamedPipeA(full.c_str(), 100);
    else
      Sleep(20);
  }
}

bool write_all(HANDLE h, const char* p, DWORD n) {
  DWORD w = 0;
  return WriteFile(h, p, n, &w, nullptr) && w == n;
}

int cmd_serve(const args& a) {
  const std::string full = full_name(a.get("--pipe"));
  HANDLE h = CreateNamedPipeA(full.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1,
                              256, 256, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) fail("CreateNamedPipe", full, GetLastError());
  // The driver waits for this line before it starts a client.
  std::printf("ready %s\n", full.c_str());
  std::fflush(stdout);
  const std::string answer = data_line();
  for (;;) {
    if (!ConnectNamedPipe(h, nullptr)) {
      const DWORD e = GetLastError();
      if (e != ERROR_PIPE_CONNECTED && e != ERROR_NO_DATA) fail("ConnectNamedPipe", full, e);
    }
    // As the relay reads: a peek at what is waiting, a read of it up to the first LF,
    // and a one-byte read that blocks when nothing is waiting.
    for (;;) {
      char buf[4096];
      DWORD want = 1, peeked = 0, got = 0;
      if (PeekNamedPipe(h, buf, sizeof buf, &peeked, nullptr, nullptr) && peeked > 0) {
        auto* lf = static_cast<char*>(std::memchr(buf, '\n', peeked));
        want = lf ? static_cast<DWORD>(lf - buf + 1) : peeked;
      }
      if (!ReadFile(h, buf, want, &got, nullptr) || got == 0) break;
      if (buf[got - 1] == '\n') write_all(h, answer.data(), static_cast<DWORD>(answer.size()));
    }
    if (!DisconnectNamedPipe(h)) fail("DisconnectNamedPipe", full, GetLastError());
  }
}

int cmd_send(const args& a) {
  const std::string full = full_name(a.get("--pipe"));
  HANDLE h = open_client(full, a.real("--timeout", 60));
  const std::string line = a.get("--line") + "\r\n";
  if (!write_all(h, line.data(), static_cast<DWORD>(line.size()))) fail("WriteFile", full, GetLastError());
  // On a pipe, the flush returns once the server has read everything: leaving earlier
  // could take the line away before it was read.
  if (!FlushFileBuffers(h)) fail("FlushFileBuffers", full, GetLastError());
  CloseHandle(h);
  return 0;
}

// Reads one whole answer, up to its LF; it must be the 60-byte data line.
void read_answer(HANDLE h, const std::string& full) {
  char buf[512];
  DWORD total = 0;
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(h, buf + total, sizeof buf - total, &got, nullptr)) fail("ReadFile", full, GetLastError());
    if (got == 0) fail("ReadFile " + full + ": the server closed the pipe");
    total += got;
    if (buf[total - 1] == '\n' || total == sizeof buf) break;
  }
  if (total != 60) fail("ReadFile " + full + ": an answer of " + std::to_string(total) + " bytes, not 60");
}

int cmd_take(const args& a) {
  const std::string full = full_name(a.get("--pipe"));
  HANDLE h = open_client(full, a.real("--timeout", 60));
  read_answer(h, full);
  CloseHandle(h);
  return 0;
}

int cmd_rtt(const args& a) {
  const long count = a.num("--count", 5000), warmup = a.num("--warmup", 500);
  const std::int64_t deadline = now_ns() + a.num("--seconds", 10) * 1000000000LL;
  const std::string full = full_name(a.get("--pipe"));
  // Never a pipe's first client: the driver has taken the line sent unasked (take),
  // so every answer read here is the answer to this client's own ask.
  HANDLE h = open_client(full, a.real("--timeout", 60));
  std::vector<std::int64_t> samples;
  samples.reserve(static_cast<std::size_t>(count));
  for (long i = 0; i < warmup + count; ++i) {
    const std::int64_t t0 = now_ns();
    if (!write_all(h, "get\r\n", 5)) fail("WriteFile", full, GetLastError());
    read_answer(h, full);
    const std::int64_t t1 = now_ns();
    if (i >= warmup) samples.push_back(t1 - t0);
    if (t1 > deadline) break;
  }
  CloseHandle(h);
  if (std::string out = a.get("--out"); !out.empty()) {
    FILE* f = std::fopen(out.c_str(), "wb");
    if (!f) fail("fopen " + out + ": " + std::strerror(errno));
    std::fwrite(samples.data(), sizeof samples[0], samples.size(), f);
    std::fclose(f);
  }
  std::vector<std::int64_t> s = samples;
  std::sort(s.begin(), s.end());
  double sum = 0;
  for (auto x : s) sum += static_cast<double>(x);
  const std::size_t n = s.size();
  std::printf("{\"case\":\"%s\",\"n\":%zu,\"p50_ns\":%lld,\"p99_ns\":%lld,\"mean_ns\":%.1f}\n", a.get("--case", "rtt").c_str(),
              n, n ? static_cast<long long>(s[n / 2]) : 0LL, n ? static_cast<long long>(s[n * 99 / 100]) : 0LL,
              n ? sum / static_cast<double>(n) : 0.0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: oq-bench-win serve|rtt|send|take --pipe NAME [...]\n");
    return 2;
  }
  args a;
  for (int i = 2; i < argc; ++i) a.v.emplace_back(argv[i]);
  const std::string cmd = argv[1];
  if (cmd == "serve") return cmd_serve(a);
  if (cmd == "rtt") return cmd_rtt(a);
  if (cmd == "send") return cmd_send(a);
  if (cmd == "take") return cmd_take(a);
  std::fprintf(stderr, "oq-bench-win: unknown command %s\n", cmd.c_str());
  return 2;
}
