// SPDX-License-Identifier: MIT
// The soak driver's hands on Windows: a client of the server's named pipes that does
// what the driver asks over standard input (see agent_protocol.h). The driver runs on
// Linux and cannot open Windows named pipes itself; under Wine it starts agents, one
// per worker, plus one for each client that it kills.
#include <windows.h>
#include <tlhelp32.h>
#include <winternl.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <string>
#include <thread>
#include <cstring>
#include <vector>

#include "agent_protocol.h"
#include "transport/client.h"
#include "transport/transport.h"

namespace {

using namespace std::chrono_literals;
using oq::transport::clock;
using oq::transport::connect_client;

constexpr auto client_timeout = 60s;

void answer(const std::string& text) { oq::transport::write_console(oq::transport::console_stream::out, text + "\n"); }

std::string host(const std::string& pipe, const std::string& lines, const std::string& tail, bool refused) {
  auto cl = connect_client(pipe, client_timeout);
  if (!cl->write_all(lines)) return "E the server stopped taking lines";
  // A refused line makes the server hang up at once; the write may then fail midway.
  if (!tail.empty() && !cl->write_all(tail) && !refused) return "E could not send the tail";
  if (!cl->finish(clock::now() + client_timeout)) return "E the server did not take all in time";
  return "K";
}

// A Windows client cannot end its side of a pipe and keep reading, so it reads until
// the server hangs up or the answers it asked for have come; then a short look for
// anything more, which would be an answer too many.
std::string exchange(const std::string& pipe, const std::string& requests, int answers) {
  auto cl = connect_client(pipe, client_timeout);
  // Written while the replies are read: a server blocked on a full reply buffer reads
  // no more requests. It fails, and ends, once the server hangs up.
  std::thread writer([&] { cl->write_all(requests); });
  std::string got;
  char buf[65536];
  int lines = 0;
  bool late = false;
  auto deadline = clock::now() + client_timeout;
  for (;;) {
    long n = cl->read_some(buf, sizeof buf, deadline);
    if (n == 0) break;  // the server has hung up
    if (n < 0) {
      late = lines < answers;
      break;
    }
    got.append(buf, static_cast<std::size_t>(n));
    for (long i = 0; i < n; ++i) lines += buf[i] == '\n';
    if (lines >= answers) deadline = std::min(deadline, clock::now() + 100ms);
  }
  // The writer ends by itself: the server reads every request or hangs up.
  writer.join();
  if (late) return "E no answer in time; got " + std::to_string(lines) + " of " + std::to_string(answers);
  return "K " + oq::soak::to_hex(got);
}

std::string register_at_once(const std::vector<std::string>& lines) {
  std::atomic<int> ready{0}, failures{0};
  std::vector<std::thread> ts;
  for (const auto& l : lines)
    ts.emplace_back([&, l] {
      ready++;
      while (ready < static_cast<int>(lines.size())) std::this_thread::yield();
      try {
        auto cl = connect_client("oq_init_pipe", client_timeout);
        if (!cl->write_all(l) || !cl->finish(clock::now() + client_timeout)) failures++;
      } catch (const std::exception&) {
        failures++;
      }
    });
  for (auto& t : ts) t.join();
  return failures ? "E " + std::to_string(failures.load()) + " registrations were not taken" : "K";
}

// Without connecting, which would take the line that a receiver pipe hands its first
// client. Wine does not enumerate the pipe namespace, so each name is asked for.
std::string exist(const std::vector<std::string>& pipes) {
  for (const auto& p : pipes) {
    std::wstring wide(p.size(), L'\0');
    int n = ::MultiByteToWideChar(CP_UTF8, 0, p.data(), static_cast<int>(p.size()), wide.data(),
                                  static_cast<int>(wide.size()));
    wide.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    if (!::WaitNamedPipeW((L"\\\\.\\pipe\\" + wide).c_str(), 1) && ::GetLastError() == ERROR_FILE_NOT_FOUND)
      return "E no pipe " + p;
  }
  return "K";
}

// Wine has no count of a process's handles (GetProcessHandleCount gives 0), but it
// does list the system's handles, each with its process.
std::string handles(const std::string& exe) {
  DWORD pid = 0;
  int found = 0;
  HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return "E no process list";
  PROCESSENTRY32 e{};
  e.dwSize = sizeof e;
  for (BOOL ok = ::Process32First(snap, &e); ok; ok = ::Process32Next(snap, &e))
    if (exe == e.szExeFile) pid = e.th32ProcessID, ++found;
  ::CloseHandle(snap);
  if (found != 1) return "E " + std::to_string(found) + " processes named " + exe;

  struct entry {
    PVOID object;
    ULONG_PTR process, handle;
    ULONG access;
    USHORT creator_back_trace, type;
    ULONG attributes, reserved;
  };
  struct table {
    ULONG_PTR count, reserved;
    entry entries[1];
  };
  constexpr ULONG system_extended_handle_information = 64;
  constexpr NTSTATUS info_length_mismatch = static_cast<NTSTATUS>(0xC0000004L);
  using query_fn = NTSTATUS(NTAPI*)(ULONG, PVOID, ULONG, PULONG);
  auto query = reinterpret_cast<query_fn>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation")));
  if (!query) return "E no NtQuerySystemInformation";
  std::vector<char> buf(1 << 20);
  for (;;) {
    ULONG len = 0;
    NTSTATUS status = query(system_extended_handle_information, buf.data(), static_cast<ULONG>(buf.size()), &len);
    if (status == info_length_mismatch) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (status != 0) return "E the handle list failed: status " + std::to_string(status);
    break;
  }
  const auto* t = reinterpret_cast<const table*>(buf.data());
  long n = 0;
  for (ULONG_PTR i = 0; i < t->count; ++i) n += t->entries[i].process == pid;
  return "K " + std::to_string(n);
}

std::string run(std::string_view line) {
  auto w = oq::soak::words(line);
  std::vector<std::string> arg;
  for (std::size_t i = 1; i < w.size(); ++i) {
    auto bytes = oq::soak::from_hex(w[i]);
    arg.push_back(bytes ? *bytes : std::string(w[i]));
  }
  if (w.empty()) return "E empty request";
  if (w[0] == "H" && arg.size() == 4) return host(arg[0], arg[1], arg[2], arg[3] == "1");
  if (w[0] == "X" && arg.size() == 3) return exchange(arg[0], arg[1], std::stoi(arg[2]));
  if (w[0] == "B") return register_at_once(arg);
  if (w[0] == "Q") return exist(arg);
  if (w[0] == "N" && arg.size() == 1) return handles(arg[0]);
  if (w[0] == "C" && arg.size() == 2) {
    auto cl = connect_client(arg[0], client_timeout);
    cl->write_all(arg[1]);
    answer("K");
    for (;;) ::Sleep(INFINITE);
  }
  return "E unknown request " + std::string(w[0]);
}

}  // namespace

int main() {
  oq::transport::set_binary_stdio();
  std::string in;
  char buf[65536];
  for (;;) {
    auto lf = in.find('\n');
    if (lf != std::string::npos) {
      std::string reply;
      try {
        reply = run(std::string_view(in).substr(0, lf));
      } catch (const std::exception& e) {
        reply = std::string("E ") + e.what();
      }
      for (char& c : reply)
        if (c == '\n' || c == '\r') c = ' ';
      answer(reply);
      in.erase(0, lf + 1);
      continue;
    }
    long n = oq::transport::read_input(buf, sizeof buf);
    if (n <= 0) return 0;
    in.append(buf, static_cast<std::size_t>(n));
  }
}
