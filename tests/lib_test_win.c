// SPDX-License-Identifier: MIT
// orbiquill.dll as a program that loads DLLs uses it (a 32-bit trading terminal among
// them): LoadLibrary, then each function by its plain name with GetProcAddress, called
// with the stdcall convention (on 32-bit, a DLL of another one would leave the caller's
// stack unbalanced after each call).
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

// Each pointer type spells out one signature by hand, because GetProcAddress gives back an untyped
// address. Nothing compares these with the prototypes in orbiquill.h, so a changed parameter list
// there must be repeated here, or the calls pass wrong arguments.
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
typedef const char *(OQ_CALL *strerror_fn)(int);
typedef int(OQ_CALL *conn_errcode_fn)(const oq_conn *);
typedef int(OQ_CALL *watch_open_fn)(const char *const *, size_t, int, oq_conn **, oq_error *);
typedef int(OQ_CALL *watch_next_fn)(oq_conn *, int, oq_event *, char *, size_t, char *, size_t);
typedef int(OQ_CALL *watch_openW_fn)(const wchar_t *const *, size_t, int, oq_conn **, oq_error *);
typedef int(OQ_CALL *watch_nextW_fn)(oq_conn *, int, oq_event *, wchar_t *, size_t, wchar_t *, size_t);
typedef int(OQ_CALL *watch_open_exW_fn)(const wchar_t *const *, size_t, unsigned, int, oq_conn **, oq_error *);
typedef int(OQ_CALL *watch_times_fn)(const oq_conn *, long long *, long long *);

// Filled once by main before any helper runs; the helpers and main make all library calls through
// it. The addresses hold only while the DLL is loaded.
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
  strerror_fn strerror;
  conn_errcode_fn conn_errcode;
  watch_open_fn watch_open;
  watch_next_fn watch_next;
  watch_openW_fn watch_openW;
  watch_nextW_fn watch_nextW;
  watch_open_exW_fn watch_open_exW;
  watch_times_fn watch_times;
} oq;

// Ends the process when an export is missing, so callers use the result without a null check. All
// lookups come before the server is started, so this exit leaves no child process behind.
static FARPROC need(HMODULE dll, const char *name) {
  FARPROC f = GetProcAddress(dll, name);
  if (!f) {
    fprintf(stderr, "GetProcAddress %s: error %lu\n", name, (unsigned long)GetLastError());
    exit(1);
  }
  return f;
}

// Empty until main writes the process id into it, so chan must not be called before then.
static char suffix[32]; /* channel names of this run only */

// Returns one of eight static buffers in turn, so a name stays valid only until the eighth call
// after it. With a server argument, the "WA" name sits in slot 2 and the loop's "WF7" overwrites
// it; by then it is no longer used. Copy a name that has to live longer.
static const char *chan(const char *base) {
  static char names[8][64];
  static int next;
  char *n = names[next++ % 8];
  snprintf(n, 64, "%s%s", base, suffix);
  return n;
}

// Hosts one line over a connection of its own. Callers ask for the line right after this returns,
// without a retry, so they rely on finish to have brought it to the server before close.
static void send_line(const char *name, const char *line) {
  oq_conn *c = NULL;
  oq_error e = {0, ""};
  int rc = oq.host_open(name, patience_ms, &c, &e);
  CHECK(rc == OQ_OK, "host_open %s: %s", name, e.message);
  // A failed check is only counted, so this return is what keeps send and finish away from a
  // connection that was not opened.
  if (rc != OQ_OK) return;
  CHECK(oq.send(c, line) == OQ_OK, "send: %s", oq.conn_error(c));
  CHECK(oq.finish(c) == OQ_OK, "finish: %s", oq.conn_error(c));
  oq.close(c);
}

// Asks once, with no retry, so the wanted line must already be the channel's data. A line of more
// than 255 bytes would not fit the buffer and would fail the first check.
static void expect_get(const char *name, const char *want) {
  char buf[256];
  oq_error e = {0, ""};
  int rc = oq.get(name, patience_ms, buf, sizeof buf, NULL, &e);
  CHECK(rc == OQ_OK, "get %s: %s", name, e.message);
  // The text is compared only after a successful get; otherwise buf may never have been written.
  CHECK(rc != OQ_OK || strcmp(buf, want) == 0, "get %s: \"%s\", wanted \"%s\"", name, buf, want);
}

// Has to come before a get on the same name, since a channel that nobody registered answers
// OQ_ERR_NOTFOUND. A failure is counted and the run goes on.
static void reg(const char *name) {
  oq_error e = {0, ""};
  CHECK(oq.reg(name, patience_ms, &e) == OQ_OK, "register %s: %s", name, e.message);
}

// The exit status is 2 for missing arguments and 1 when the DLL, an export or the server fails to
// load or start, or when a check failed. The checks share state: later ones read lines that
// earlier ones hosted.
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
  // The detour through void (*)(void) keeps compilers from warning about a cast between unlike
  // function types. It also hides a wrong pairing, so the type, the field and the exported name on
  // each line must be matched by eye.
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
  oq.strerror = (strerror_fn)(void (*)(void))need(dll, "oq_strerror");
  oq.conn_errcode = (conn_errcode_fn)(void (*)(void))need(dll, "oq_conn_errcode");
  oq.watch_open = (watch_open_fn)(void (*)(void))need(dll, "oq_watch_open");
  oq.watch_next = (watch_next_fn)(void (*)(void))need(dll, "oq_watch_next");
  oq.watch_openW = (watch_openW_fn)(void (*)(void))need(dll, "oq_watch_openW");
  oq.watch_nextW = (watch_nextW_fn)(void (*)(void))need(dll, "oq_watch_nextW");
  oq.watch_open_exW = (watch_open_exW_fn)(void (*)(void))need(dll, "oq_watch_open_exW");
  oq.watch_times = (watch_times_fn)(void (*)(void))need(dll, "oq_watch_times");
  CHECK(strcmp(oq.version(), argv[2]) == 0, "version %s", oq.version());
  // The process id keeps two runs against the same server apart, as in "WA_4242" for process 4242.
  snprintf(suffix, sizeof suffix, "_%lu", (unsigned long)GetCurrentProcessId());

  PROCESS_INFORMATION server = {0};
  if (argc > 3) {
    /* Before the server starts, a call says at once that none runs, and how to start one. */
    char buf[16];
    oq_error e = {0, ""};
    // The unsigned difference stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10 is
    // 0x20, or 32 ms.
    const DWORD t0 = GetTickCount();
    int rc = oq.get(chan("WNONE"), patience_ms, buf, sizeof buf, NULL, &e);
    // A server that is already running makes this check fail, so the three-argument form needs a
    // machine without one.
    CHECK(rc == OQ_ERR_NOSERVER && GetTickCount() - t0 < 5000, "no server: %d after %lu ms: %s", rc,
          (unsigned long)(GetTickCount() - t0), e.message);
    CHECK(strstr(e.message, "no server is running") != NULL, "%s", e.message);
    STARTUPINFOA si;
    memset(&si, 0, sizeof si);
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = CreateFileA("NUL", GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    // With the path given as application name, Windows does not search PATH, so argv[3] must name
    // the file itself, extension included.
    if (!CreateProcessA(argv[3], NULL, NULL, NULL, TRUE, 0, NULL, NULL, &si, &server)) {
      fprintf(stderr, "CreateProcess %s: error %lu\n", argv[3], (unsigned long)GetLastError());
      return 1;
    }
    /* It serves once its registration pipe exists. */
    const char *probe = chan("WSTART");
    // The probe name is never registered, so any result other than OQ_ERR_NOSERVER, an error such
    // as not found included, shows that the server answers. If the time runs out the loop just
    // ends, and the checks that follow report the trouble.
    for (const DWORD t1 = GetTickCount(); GetTickCount() - t1 < (DWORD)patience_ms; Sleep(20))
      if (oq.get(probe, 1000, buf, sizeof buf, NULL, &e) != OQ_ERR_NOSERVER) break;
  }

  /* Register, host, one-call get. */
  oq_error e0 = {0, ""};
  const char *a = chan("WA");
  reg(a);
  // A registered channel without a hosted line is no error: it answers with the empty line.
  expect_get(a, "");
  send_line(a, "EURUSD\tbuy\t1.0850");
  expect_get(a, "EURUSD\tbuy\t1.0850");

  /* The first answer of fresh channels, one after another: the client's own request
   * must never come back as the answer, whatever the timing. */
  for (int i = 0; i < 12; ++i) {
    char name[64];
    snprintf(name, sizeof name, "WF%d", i);
    const char *f = chan(name);
    reg(f);
    // Nothing is hosted on these channels, so the empty line is the only right answer, the second
    // time as well as the first.
    expect_get(f, "");
    expect_get(f, "");
  }

  /* A kept host connection, as a terminal holds one: each line is the channel's data
   * at once, while the connection stays open. */
  const char *k = chan("WK");
  reg(k);
  oq_conn *kept = NULL;
  int krc = oq.host_open(k, patience_ms, &kept, &e0);
  CHECK(krc == OQ_OK, "host_open kept: %s", e0.message);
  if (krc == OQ_OK) {
    char line[32];
    for (int i = 0; i < 3; ++i) {
      snprintf(line, sizeof line, "EURUSD\tbuy\t%d", i);
      CHECK(oq.send(kept, line) == OQ_OK, "kept send %d: %s", i, oq.conn_error(kept));
      /* The server takes the line a moment after the send: ask until it is there. */
      char got[64] = "";
      // The deadline is tested only between calls, so one slow get can run past it. GetTickCount64
      // does not wrap in practice, which allows comparing with a fixed end time.
      for (ULONGLONG until = GetTickCount64() + patience_ms; GetTickCount64() < until;) {
        // A failed get ends the wait, and so does the wanted line. In between, the previous line
        // may still come back, such as the one ending in 0 while 1 is awaited, and that only means
        // asking again.
        if (oq.get(k, patience_ms, got, sizeof got, NULL, &e0) != OQ_OK || strcmp(got, line) == 0) break;
        Sleep(5);
      }
      CHECK(strcmp(got, line) == 0, "get while the host stays connected: \"%s\", wanted \"%s\"", got, line);
    }
    // LF is refused inside a line. The refusal must not harm the connection, which the next send
    // and the final get prove.
    CHECK(oq.send(kept, "bad\nline") == OQ_ERR_INVALID, "send with LF");
    // Read before the next send, while the refusal is still the connection's latest result.
    CHECK(oq.conn_errcode(kept) == OQ_ERR_INVALID && oq.conn_error(kept)[0], "the connection's error: %d \"%s\"",
          oq.conn_errcode(kept), oq.conn_error(kept));
    CHECK(oq.send(kept, "after the refused line") == OQ_OK, "send after a refused line: %s", oq.conn_error(kept));
    CHECK(oq.finish(kept) == OQ_OK, "finish kept: %s", oq.conn_error(kept));
    oq.close(kept);
    // The host has closed by now, yet its last line remains the channel's data.
    expect_get(k, "after the refused line");
  }

  /* A watch: the channel's state first, then each line as it is hosted. */
  const char *w = chan("WW");
  reg(w);
  send_line(w, "first");
  oq_conn *watch = NULL;
  const char *names[] = {w};
  int wrc = oq.watch_open(names, 1, patience_ms, &watch, &e0);
  CHECK(wrc == OQ_OK, "watch_open: %s", e0.message);
  if (wrc == OQ_OK) {
    oq_event ev;
    char en[64], el[64];
    // This line was hosted before the watch was opened, by a host that has already gone.
    int n = oq.watch_next(watch, patience_ms, &ev, en, sizeof en, el, sizeof el);
    CHECK(n == OQ_OK && ev.kind == OQ_EVENT_DATA && strcmp(en, w) == 0 && strcmp(el, "first") == 0,
          "first watch event: %d kind %d \"%s\" \"%s\"", n, ev.kind, en, el);
    // The first event has been consumed and is not repeated, so a wait of 1 ms finds nothing. The
    // timeout leaves the watch usable for the events below.
    CHECK(oq.watch_next(watch, 1, &ev, en, sizeof en, el, sizeof el) == OQ_ERR_TIMEOUT, "a quiet watch times out");
    send_line(w, "second");
    // Three bytes cannot hold "second", which needs 6 plus the terminator, hence 7 in line_needed.
    // The event is not lost: the next call, with the full buffer, must deliver it.
    n = oq.watch_next(watch, patience_ms, &ev, en, sizeof en, el, 3);
    CHECK(n == OQ_ERR_BUFFER && ev.line_needed == 7, "small line buffer: %d needed %u", n, (unsigned)ev.line_needed);
    n = oq.watch_next(watch, patience_ms, &ev, en, sizeof en, el, sizeof el);
    CHECK(n == OQ_OK && ev.kind == OQ_EVENT_DATA && strcmp(el, "second") == 0, "second watch event: %d \"%s\"", n,
          el);
    oq.close(watch);
  }

  /* A receiver connection: each request has the line current when it asks. */
  const char *r = chan("WR");
  reg(r);
  oq_conn *rc_conn = NULL;
  oq_error e = {0, ""};
  // Opened before any line is hosted and kept for all four rounds, while each line arrives through
  // a new host connection.
  int rc = oq.receiver_open(r, patience_ms, &rc_conn, &e);
  CHECK(rc == OQ_OK, "receiver_open: %s", e.message);
  if (rc == OQ_OK) {
    char buf[64], want[64];
    for (int i = 0; i < 4; ++i) {
      snprintf(want, sizeof want, "r%d", i);
      // Must be complete before the request, or round 1 could still be answered with "r0".
      send_line(r, want);
      CHECK(oq.request(rc_conn, buf, sizeof buf, NULL) == OQ_OK, "request: %s", oq.conn_error(rc_conn));
      CHECK(strcmp(buf, want) == 0, "request %d: \"%s\"", i, buf);
    }
    oq.close(rc_conn);
  }

  /* UTF-16 names and lines, as many Windows hosts hold them. */
  wchar_t wname[64] = L"W\u00e9\u20ac";
  // Appends the suffix by widening each char, which is right because it is plain ASCII. With "_42"
  // and n = 3 the characters go to indexes 3 to 5, and the terminator, rewritten at each step,
  // ends at 6. At most 3 + 31 characters and the terminator are needed, so 64 is enough.
  for (size_t i = 0, n = wcslen(wname); suffix[i]; ++i) wname[n + i] = (wchar_t)suffix[i], wname[n + i + 1] = 0;
  CHECK(oq.regW(wname, patience_ms, &e) == OQ_OK, "registerW: %s", e.message);
  oq_conn *h = NULL;
  rc = oq.host_openW(wname, patience_ms, &h, &e);
  CHECK(rc == OQ_OK, "host_openW: %s", e.message);
  if (rc == OQ_OK) {
    CHECK(oq.sendW(h, L"\u00fc\tbuy\t\U0001F600") == OQ_OK, "sendW: %s", oq.conn_error(h));
    CHECK(oq.sendW(h, L"bad\nline") == OQ_ERR_INVALID, "sendW with LF");
    // 0xD800 is the first half of a surrogate pair; without its second half it has no valid UTF-8
    // form.
    wchar_t lone[] = {L'a', 0xD800, 0};
    CHECK(oq.sendW(h, lone) == OQ_ERR_INVALID, "sendW with a lone surrogate");
    CHECK(oq.finish(h) == OQ_OK, "finish: %s", oq.conn_error(h));
    oq.close(h);
  }
  wchar_t wbuf[64];
  size_t needed = 0;
  // Buffer sizes of the wide functions count wchar_t elements, not bytes, so sizeof wbuf would
  // claim twice the room there is.
  rc = oq.getW(wname, patience_ms, wbuf, 64, &needed, &e);
  CHECK(rc == OQ_OK, "getW: %s", e.message);
  CHECK(rc != OQ_OK || wcscmp(wbuf, L"\u00fc\tbuy\t\U0001F600") == 0, "getW answer");
  // The emoji takes two UTF-16 units, so the line has 8 and needed is 9 with the terminator. It
  // also shows that the two refused lines did not replace the first.
  CHECK(needed == wcslen(L"\u00fc\tbuy\t\U0001F600") + 1, "needed %u", (unsigned)needed);
  CHECK(oq.getW(wname, patience_ms, wbuf, 3, &needed, &e) == OQ_ERR_BUFFER, "getW small buffer");
  /* The narrow name of the same channel reaches the same pipes. */
  char narrow[64];
  // The same name in UTF-8: the two letters after W take 2 and 3 bytes. The narrow functions
  // therefore exchange UTF-8, whatever the system code page.
  snprintf(narrow, sizeof narrow, "W\xc3\xa9\xe2\x82\xac%s", suffix);
  expect_get(narrow, "\xc3\xbc\tbuy\t\xf0\x9f\x98\x80");

  /* A watch on the UTF-16 name: its events in UTF-16. */
  oq_conn *wwatch = NULL;
  const wchar_t *wnames[] = {wname};
  rc = oq.watch_openW(wnames, 1, patience_ms, &wwatch, &e);
  CHECK(rc == OQ_OK, "watch_openW: %s", e.message);
  if (rc == OQ_OK) {
    oq_event ev;
    wchar_t en[64], el[64];
    int n = oq.watch_nextW(wwatch, patience_ms, &ev, en, 64, el, 64);
    CHECK(n == OQ_OK && ev.kind == OQ_EVENT_DATA && wcscmp(en, wname) == 0 &&
              wcscmp(el, L"\u00fc\tbuy\t\U0001F600") == 0,
          "watch_nextW: %d kind %d", n, ev.kind);
    oq.close(wwatch);
  }

  /* Result codes and their texts. */
  CHECK(strcmp(oq.strerror(OQ_OK), "success") == 0, "strerror(OQ_OK) %s", oq.strerror(OQ_OK));
  CHECK(strstr(oq.strerror(OQ_ERR_NOTFOUND), "pipe") != NULL, "strerror(NOTFOUND) %s", oq.strerror(OQ_ERR_NOTFOUND));
  // A code outside the known set still gets a text, so callers can print the result without a null
  // check.
  CHECK(strcmp(oq.strerror(12345), "unknown result code") == 0, "strerror(12345) %s", oq.strerror(12345));
  {
    char tiny[4];
    size_t need = 0;
    // The call is the first operand of &&, so e.code and need are read only after it has set them.
    // In UTF-8 the line takes 2 + 5 + 4 = 11 bytes, so need is 12, against 9 units in the wide
    // test.
    CHECK(oq.get(narrow, patience_ms, tiny, sizeof tiny, &need, &e) == OQ_ERR_BUFFER && e.code == OQ_ERR_BUFFER &&
              need == strlen("\xc3\xbc\tbuy\t\xf0\x9f\x98\x80") + 1 && e.message[0],
          "get into a small buffer: code %d needed %u \"%s\"", e.code, (unsigned)need, e.message);
  }

  /* A watch with times, by its UTF-16 name: the line and when the server took it. */
  const wchar_t *watched[] = {wname};
  oq_conn *timed = NULL;
  rc = oq.watch_open_exW(watched, 1, OQ_WATCH_TIMES, patience_ms, &timed, &e);
  CHECK(rc == OQ_OK, "watch_open_exW: %d %s", rc, e.message);
  if (rc == OQ_OK) {
    oq_event ev;
    wchar_t wn[64], wl[64];
    rc = oq.watch_nextW(timed, patience_ms, &ev, wn, 64, wl, 64);
    CHECK(rc == OQ_OK && ev.kind == OQ_EVENT_DATA && wcscmp(wn, wname) == 0 &&
              wcscmp(wl, L"\u00fc\tbuy\t\U0001F600") == 0,
          "watch_nextW: %d %s", rc, oq.conn_error(timed));
    long long at = 0, server_at = 0;
    // The times are asked of the connection, not found in the event, so this has to follow the
    // watch_nextW call they belong to.
    CHECK(oq.watch_times(timed, &at, &server_at) == OQ_OK && at > 0 && server_at > 0 && server_at <= at,
          "watch_times: %lld %lld", at, server_at);
    oq.close(timed);
  }

  /* Bad input. */
  char buf[16];
  // A backslash separates the parts of a Windows pipe path and cannot be part of a pipe's own
  // name.
  CHECK(oq.get("a\\b", 1000, buf, sizeof buf, NULL, &e) == OQ_ERR_INVALID, "backslash");
  CHECK(oq.get(NULL, 1000, buf, sizeof buf, NULL, &e) == OQ_ERR_INVALID, "NULL name");
  CHECK(oq.getW(NULL, 1000, wbuf, 64, NULL, &e) == OQ_ERR_INVALID, "NULL wide name");
  CHECK(oq.reg("a\tb", 1000, &e) == OQ_ERR_INVALID && e.message[0], "TAB in a name to register");
  /* A channel that nobody registered, told at once. */
  ULONGLONG t0 = GetTickCount64();
  rc = oq.get(chan("WNOBODY"), patience_ms, buf, sizeof buf, NULL, &e);
  // The message must name the channel; the search uses the base name only, without the suffix.
  CHECK(rc == OQ_ERR_NOTFOUND && strstr(e.message, "WNOBODY"), "not registered: %d %s", rc, e.message);
  CHECK(GetTickCount64() - t0 < 30000, "not registered told after %u ms", (unsigned)(GetTickCount64() - t0));

  if (argc > 3) {
    TerminateProcess(server.hProcess, 0);
    // TerminateProcess only begins the ending, so the wait makes sure that the server is gone
    // before the test returns.
    WaitForSingleObject(server.hProcess, INFINITE);
  }
  // From here on the addresses in oq are dangling; connections have to be closed before this
  // point.
  FreeLibrary(dll);
  if (failures) fprintf(stderr, "%d checks failed\n", failures);
  return failures ? 1 : 0;
}
