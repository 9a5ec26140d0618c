// SPDX-License-Identifier: MIT
// orbiquill.dll as a program that loads DLLs uses it: LoadLibrary, then each function
// by its plain name with GetProcAddress, called with the stdcall convention.
//   lib_test_win DLL VERSION [SERVER.exe]
// With SERVER.exe the test starts that server and ends it; without, a server must
// run already (the Linux server, reached through Wine's pipe directory).
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#define OQ_STATIC /* declarations only: every function comes from GetProcAddress */
#include "c_check.h"
#include "orbiquill.h"

typedef const char *(OQ_CALL *version_fn)(void);
typedef int(OQ_CALL *register_fn)(const char *, int, oq_error *);
typedef int(OQ_CALL *get_fn)(const char *, int, char *, size_t, size_t *, oq_error *);
typedef int(OQ_CALL *open_fn)(const char *, int, oq_conn **, oq_error *);
typedef int(OQ_CALL *send_fn)(oq_conn *, const char *);
typedef int(OQ_CALL *request_fn)(oq_conn *, char *, size_t, size_t *);
typedef int(OQ_CALL *finish_fn)(oq_conn *);
typedef void(OQ_CALL *close_fn)(oq_conn *);
typedef const char *(OQ_CALL *conn_error_fn)(const oq_conn *);
typedef int(OQ_CALL *registerW_fn)(const wchar_t *, int, oq_error *);
typedef int(OQ_CALL *getW_fn)(const wchar_t *, int, wchar_t *, size_t, size_t *, oq_error *);
typedef int(OQ_CALL *openW_fn)(const wchar_t *, int, oq_conn **, oq_error *);
typedef int(OQ_CALL *sendW_fn)(oq_conn *, const wchar_t *);
typedef int(OQ_CALL *requestW_fn)(oq_conn *, wchar_t *, size_t, size_t *);
typedef int(OQ_CALL *watch_open_exW_fn)(const wchar_t *const *, size_t, unsigned, int, oq_conn **, oq_error *);
typedef int(OQ_CALL *watch_nextW_fn)(oq_conn *, int, oq_event *, wchar_t *, size_t, wchar_t *, size_t);
typedef int(OQ_CALL *watch_times_fn)(const oq_conn *, long long *, long long *);

static struct {
  version_fn version;
  register_fn reg;
  get_fn get;
  open_fn host_open, receiver_open;
  send_fn send;
  request_fn request;
  finish_fn finish;
  close_fn close;
  conn_error_fn conn_error;
  registerW_fn regW;
  getW_fn getW;
  openW_fn host_openW;
  sendW_fn sendW;
  requestW_fn requestW;
  openW_fn receiver_openW;
  watch_open_exW_fn watch_open_exW;
  watch_nextW_fn watch_nextW;
  watch_times_fn watch_times;
} oq;

static FARPROC need(HMODULE dll, const char *name) {
  FARPROC f = GetProcAddress(dll, name);
  if (!f) {
    fprintf(stderr, "GetProcAddress %s: error %lu\n", name, (unsigned long)GetLastError());
    exit(1);
  }
  return f;
}

static char suffix[32]; /* channel names of this run only */

static const char *chan(const char *base) {
  static char names[8][64];
  static int next;
  char *n = names[next++ % 8];
  snprintf(n, 64, "%s%s", base, suffix);
  return n;
}

static void send_line(const char *name, const char *line) {
  oq_conn *c = NULL;
  oq_error e = {0, ""};
  int rc = oq.host_open(name, patience_ms, &c, &e);
  CHECK(rc == OQ_OK, "host_open %s: %s", name, e.message);
  if (rc != OQ_OK) return;
  CHECK(oq.send(c, line) == OQ_OK, "send: %s", oq.conn_error(c));
  CHECK(oq.finish(c) == OQ_OK, "finish: %s", oq.conn_error(c));
  oq.close(c);
}

static void expect_get(const char *name, const char *want) {
  char buf[256];
  oq_error e = {0, ""};
  int rc = oq.get(name, patience_ms, buf, sizeof buf, NULL, &e);
  CHECK(rc == OQ_OK, "get %s: %s", name, e.message);
  CHECK(rc != OQ_OK || strcmp(buf, want) == 0, "get %s: \"%s\", wanted \"%s\"", name, buf, want);
}

static void reg(const char *name) {
  oq_error e = {0, ""};
  CHECK(oq.reg(name, patience_ms, &e) == OQ_OK, "register %s: %s", name, e.message);
}

int main(int argc, char **argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: lib_test_win DLL VERSION [SERVER.exe]\n");
    return 2;
  }
  HMODULE dll = LoadLibraryA(argv[1]);
  if (!dll) {
    fprintf(stderr, "LoadLibrary %s: error %lu\n", argv[1], (unsigned long)GetLastError());
    return 1;
  }
  oq.version = (version_fn)(void (*)(void))need(dll, "oq_version");
  oq.reg = (register_fn)(void (*)(void))need(dll, "oq_register");
  oq.get = (get_fn)(void (*)(void))need(dll, "oq_get");
  oq.host_open = (open_fn)(void (*)(void))need(dll, "oq_host_open");
  oq.receiver_open = (open_fn)(void (*)(void))need(dll, "oq_receiver_open");
  oq.send = (send_fn)(void (*)(void))need(dll, "oq_send");
  oq.request = (request_fn)(void (*)(void))need(dll, "oq_request");
  oq.finish = (finish_fn)(void (*)(void))need(dll, "oq_finish");
  oq.close = (close_fn)(void (*)(void))need(dll, "oq_close");
  oq.conn_error = (conn_error_fn)(void (*)(void))need(dll, "oq_conn_error");
  oq.regW = (registerW_fn)(void (*)(void))need(dll, "oq_registerW");
  oq.getW = (getW_fn)(void (*)(void))need(dll, "oq_getW");
  oq.host_openW = (openW_fn)(void (*)(void))need(dll, "oq_host_openW");
  oq.receiver_openW = (openW_fn)(void (*)(void))need(dll, "oq_receiver_openW");
  oq.sendW = (sendW_fn)(void (*)(void))need(dll, "oq_sendW");
  oq.requestW = (requestW_fn)(void (*)(void))need(dll, "oq_requestW");
  oq.watch_open_exW = (watch_open_exW_fn)(void (*)(void))need(dll, "oq_watch_open_exW");
  oq.watch_nextW = (watch_nextW_fn)(void (*)(void))need(dll, "oq_watch_nextW");
  oq.watch_times = (watch_times_fn)(void (*)(void))need(dll, "oq_watch_times");
  CHECK(strcmp(oq.version(), argv[2]) == 0, "version %s", oq.version());
  snprintf(suffix, sizeof suffix, "_%lu", (unsigned long)GetCurrentProcessId());

  PROCESS_INFORMATION server = {0};
  if (argc > 3) {
    STARTUPINFOA si;
    memset(&si, 0, sizeof si);
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = CreateFileA("NUL", GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    if (!CreateProcessA(argv[3], NULL, NULL, NULL, TRUE, 0, NULL, NULL, &si, &server)) {
      fprintf(stderr, "CreateProcess %s: error %lu\n", argv[3], (unsigned long)GetLastError());
      return 1;
    }
  }

  /* Register, host, one-call get. */
  const char *a = chan("WA");
  reg(a);
  expect_get(a, "");
  send_line(a, "EURUSD\tbuy\t1.0850");
  expect_get(a, "EURUSD\tbuy\t1.0850");

  /* A receiver connection: each request has the line current when it asks. */
  const char *r = chan("WR");
  reg(r);
  oq_conn *rc_conn = NULL;
  oq_error e = {0, ""};
  int rc = oq.receiver_open(r, patience_ms, &rc_conn, &e);
  CHECK(rc == OQ_OK, "receiver_open: %s", e.message);
  if (rc == OQ_OK) {
    char buf[64], want[64];
    for (int i = 0; i < 4; ++i) {
      snprintf(want, sizeof want, "r%d", i);
      send_line(r, want);
      CHECK(oq.request(rc_conn, buf, sizeof buf, NULL) == OQ_OK, "request: %s", oq.conn_error(rc_conn));
      CHECK(strcmp(buf, want) == 0, "request %d: \"%s\"", i, buf);
    }
    oq.close(rc_conn);
  }

  /* UTF-16 names and lines, as many Windows hosts hold them. */
  wchar_t wname[64] = L"W\u00e9\u20ac";
  for (size_t i = 0, n = wcslen(wname); suffix[i]; ++i) wname[n + i] = (wchar_t)suffix[i], wname[n + i + 1] = 0;
  CHECK(oq.regW(wname, patience_ms, &e) == OQ_OK, "registerW: %s", e.message);
  oq_conn *h = NULL;
  rc = oq.host_openW(wname, patience_ms, &h, &e);
  CHECK(rc == OQ_OK, "host_openW: %s", e.message);
  if (rc == OQ_OK) {
    CHECK(oq.sendW(h, L"\u00fc\tbuy\t\U0001F600") == OQ_OK, "sendW: %s", oq.conn_error(h));
    CHECK(oq.sendW(h, L"bad\nline") == OQ_ERR_INVALID, "sendW with LF");
    wchar_t lone[] = {L'a', 0xD800, 0};
    CHECK(oq.sendW(h, lone) == OQ_ERR_INVALID, "sendW with a lone surrogate");
    CHECK(oq.finish(h) == OQ_OK, "finish: %s", oq.conn_error(h));
    oq.close(h);
  }
  wchar_t wbuf[64];
  size_t needed = 0;
  rc = oq.getW(wname, patience_ms, wbuf, 64, &needed, &e);
  CHECK(rc == OQ_OK, "getW: %s", e.message);
  CHECK(rc != OQ_OK || wcscmp(wbuf, L"\u00fc\tbuy\t\U0001F600") == 0, "getW answer");
  CHECK(needed == wcslen(L"\u00fc\tbuy\t\U0001F600") + 1, "needed %u", (unsigned)needed);
  CHECK(oq.getW(wname, patience_ms, wbuf, 3, &needed, &e) == OQ_ERR_BUFFER, "getW small buffer");
  /* The narrow name of the same channel reaches the same pipes. */
  char narrow[64];
  snprintf(narrow, sizeof narrow, "W\xc3\xa9\xe2\x82\xac%s", suffix);
  expect_get(narrow, "\xc3\xbc\tbuy\t\xf0\x9f\x98\x80");

  /* A watch with times, by its UTF-16 name: the line and when the server took it. */
  const wchar_t *watched[] = {wname};
  oq_conn *w = NULL;
  rc = oq.watch_open_exW(watched, 1, OQ_WATCH_TIMES, patience_ms, &w, &e);
  CHECK(rc == OQ_OK, "watch_open_exW: %d %s", rc, e.message);
  if (rc == OQ_OK) {
    oq_event ev;
    wchar_t wn[64], wl[64];
    rc = oq.watch_nextW(w, patience_ms, &ev, wn, 64, wl, 64);
    CHECK(rc == OQ_OK && ev.kind == OQ_EVENT_DATA && wcscmp(wn, wname) == 0 &&
              wcscmp(wl, L"\u00fc\tbuy\t\U0001F600") == 0,
          "watch_nextW: %d %s", rc, oq.conn_error(w));
    long long at = 0, server_at = 0;
    CHECK(oq.watch_times(w, &at, &server_at) == OQ_OK && at > 0 && server_at > 0 && server_at <= at,
          "watch_times: %lld %lld", at, server_at);
    oq.close(w);
  }

  /* Bad input. */
  char buf[16];
  CHECK(oq.get("a\\b", 1000, buf, sizeof buf, NULL, &e) == OQ_ERR_INVALID, "backslash");
  CHECK(oq.get(NULL, 1000, buf, sizeof buf, NULL, &e) == OQ_ERR_INVALID, "NULL name");
  CHECK(oq.getW(NULL, 1000, wbuf, 64, NULL, &e) == OQ_ERR_INVALID, "NULL wide name");
  CHECK(oq.reg("a\tb", 1000, &e) == OQ_ERR_INVALID && e.message[0], "TAB in a name to register");
  /* A channel that nobody registered, told at once. */
  ULONGLONG t0 = GetTickCount64();
  rc = oq.get(chan("WNOBODY"), patience_ms, buf, sizeof buf, NULL, &e);
  CHECK(rc == OQ_ERR_NOTFOUND && strstr(e.message, "WNOBODY"), "not registered: %d %s", rc, e.message);
  CHECK(GetTickCount64() - t0 < 30000, "not registered told after %u ms", (unsigned)(GetTickCount64() - t0));

  if (argc > 3) {
    TerminateProcess(server.hProcess, 0);
    WaitForSingleObject(server.hProcess, INFINITE);
  }
  FreeLibrary(dll);
  if (failures) fprintf(stderr, "%d checks failed\n", failures);
  return failures ? 1 : 0;
}
