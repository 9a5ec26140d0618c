// SPDX-License-Identifier: MIT
// liborbiquill from C, against the real server: lib_test SERVER VERSION.
// Starts the server in a home directory of its own and calls the library as a C
// program would; every failed check is printed, and any makes the exit status 1.
#define _GNU_SOURCE
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "c_check.h"
#include "orbiquill.h"

static double now_s(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static void send_line(const char *name, const char *line) {
  oq_conn *c = NULL;
  oq_error e = {0, ""};
  int rc = oq_host_open(name, patience_ms, &c, &e);
  CHECK(rc == OQ_OK, "host_open %s: %d %s", name, rc, e.message);
  if (rc != OQ_OK) return;
  rc = oq_send(c, line);
  CHECK(rc == OQ_OK, "send: %s", oq_conn_error(c));
  rc = oq_finish(c);
  CHECK(rc == OQ_OK, "finish: %s", oq_conn_error(c));
  oq_close(c);
}

static void expect_get(const char *name, const char *want) {
  char buf[256];
  size_t needed = 0;
  oq_error e = {0, ""};
  int rc = oq_get(name, patience_ms, buf, sizeof buf, &needed, &e);
  CHECK(rc == OQ_OK, "get %s: %d %s", name, rc, e.message);
  if (rc != OQ_OK) return;
  CHECK(strcmp(buf, want) == 0, "get %s: \"%s\", wanted \"%s\"", name, buf, want);
  CHECK(needed == strlen(want) + 1, "needed %zu", needed);
}

static void open_channel(const char *name) {
  oq_error e = {0, ""};
  int rc = oq_register(name, patience_ms, &e);
  CHECK(rc == OQ_OK && e.code == OQ_OK, "register %s: %d %s", name, rc, e.message);
}

/* With no server, every call that connects says so at once, and how to start one;
 * nodes that a killed server left behind change nothing. */
static void test_no_server_fails_at_once(void) {
  for (int k = 0; k < 5; ++k) {
    oq_error e = {0, ""};
    oq_conn *c = NULL;
    char buf[16];
    const char *names[] = {"CNOSERVER"};
    const double t0 = now_s();
    int rc;
    switch (k) {
      case 0: rc = oq_get("CNOSERVER", patience_ms, buf, sizeof buf, NULL, &e); break;
      case 1: rc = oq_host_open("CNOSERVER", patience_ms, &c, &e); break;
      case 2: rc = oq_receiver_open("CNOSERVER", patience_ms, &c, &e); break;
      case 3: rc = oq_watch_open(names, 1, patience_ms, &c, &e); break;
      default: rc = oq_watch_open(NULL, 0, patience_ms, &c, &e); break;
    }
    const double took = now_s() - t0;
    CHECK(rc == OQ_ERR_NOSERVER && e.code == OQ_ERR_NOSERVER && c == NULL, "call %d: %d %s", k, rc, e.message);
    CHECK(took < 2, "call %d took %.2f s", k, took);
    CHECK(strstr(e.message, "no server is running") && strstr(e.message, "scripts/run") &&
              strstr(e.message, "systemctl --user start orbiquill-relay"),
          "call %d: %s", k, e.message);
  }
  CHECK(strcmp(oq_strerror(OQ_ERR_NOSERVER), "no server is running") == 0, "%s", oq_strerror(OQ_ERR_NOSERVER));
}

/* The server holds the pipe directory once its registration pipe's nodes exist. */
static void wait_for_server(const char *home) {
  char lock[4200];
  snprintf(lock, sizeof lock, "%s/.wine/dosdevices/pipe/oq_init_pipe.lock", home);
  struct stat st;
  const struct timespec pause = {0, 10 * 1000 * 1000};
  for (double t0 = now_s(); stat(lock, &st) != 0 && now_s() - t0 < patience_ms / 1000.0;) nanosleep(&pause, NULL);
}

static void test_round_trip(void) {
  open_channel("CACC1");
  expect_get("CACC1", ""); /* no data yet */
  send_line("CACC1", "EURUSD\tbuy\t1.0850");
  expect_get("CACC1", "EURUSD\tbuy\t1.0850");
  /* UTF-8 in names and lines passes unchanged. */
  open_channel("C\xc3\xa9t\xc3\xa9");
  send_line("C\xc3\xa9t\xc3\xa9", "\xe2\x82\xac\t1");
  expect_get("C\xc3\xa9t\xc3\xa9", "\xe2\x82\xac\t1");
}

/* A receiver connection that stays open: each request answers with the line that is
 * current when it asks, also when it is the pipe's first client, whom the server sends
 * a line unasked as well. */
static void test_receiver_connection(void) {
  open_channel("CRECV");
  send_line("CRECV", "v0");
  oq_conn *r = NULL;
  oq_error e = {0, ""};
  int rc = oq_receiver_open("CRECV", patience_ms, &r, &e);
  CHECK(rc == OQ_OK, "receiver_open: %s", e.message);
  if (rc != OQ_OK) return;
  char buf[64], want[64];
  for (int i = 0; i < 6; ++i) {
    snprintf(want, sizeof want, "v%d", i);
    if (i > 0) send_line("CRECV", want);
    rc = oq_request(r, buf, sizeof buf, NULL);
    CHECK(rc == OQ_OK, "request %d: %s", i, oq_conn_error(r));
    CHECK(rc != OQ_OK || strcmp(buf, want) == 0, "request %d: \"%s\", wanted \"%s\"", i, buf, want);
  }
  /* Too small a buffer: the code, the size needed, nothing written, and the
   * connection goes on. */
  memset(buf, '#', sizeof buf);
  size_t needed = 0;
  rc = oq_request(r, buf, 2, &needed);
  CHECK(rc == OQ_ERR_BUFFER, "small buffer: %d", rc);
  CHECK(needed == 3, "needed %zu", needed);
  CHECK(buf[0] == '#' && buf[1] == '#', "buffer written");
  CHECK(oq_conn_errcode(r) == OQ_ERR_BUFFER && strstr(oq_conn_error(r), "3 bytes"), "message: %s",
        oq_conn_error(r));
  rc = oq_request(r, buf, needed, &needed);
  CHECK(rc == OQ_OK && strcmp(buf, "v5") == 0, "after a small buffer: %d %s", rc, buf);
  /* A receiver connection is not for host data, nor a host one for requests. */
  CHECK(oq_send(r, "get") == OQ_OK, "a request line may be sent as it is");
  oq_close(r);
  oq_conn *h = NULL;
  rc = oq_host_open("CRECV", patience_ms, &h, &e);
  CHECK(rc == OQ_OK, "host_open: %s", e.message);
  CHECK(oq_request(h, buf, sizeof buf, NULL) == OQ_ERR_INVALID, "request on a host connection");
  CHECK(strstr(oq_conn_error(h), "receiver") != NULL, "message: %s", oq_conn_error(h));
  oq_close(h);
}

static void test_one_shot_small_buffer(void) {
  open_channel("CSMALL");
  send_line("CSMALL", "0123456789");
  char buf[16];
  memset(buf, '#', sizeof buf);
  size_t needed = 0;
  oq_error e = {0, ""};
  int rc = oq_get("CSMALL", patience_ms, buf, 5, &needed, &e);
  CHECK(rc == OQ_ERR_BUFFER && e.code == OQ_ERR_BUFFER, "%d %s", rc, e.message);
  CHECK(needed == 11, "needed %zu", needed);
  CHECK(memchr(buf, '#', 5) == buf && buf[4] == '#', "nothing may be written to a small buffer");
  rc = oq_get("CSMALL", patience_ms, NULL, 0, &needed, &e);
  CHECK(rc == OQ_ERR_BUFFER && needed == 11, "no buffer at all: %d %zu", rc, needed);
  expect_get("CSMALL", "0123456789");
}

/* Bad input gives a code and a message, and nothing reaches the server: the
 * channel's line stays whole and unchanged. */
static void test_bad_input(void) {
  open_channel("CBAD");
  send_line("CBAD", "good");
  char long_name[OQ_MAX_NAME + 2];
  memset(long_name, 'n', sizeof long_name - 1);
  long_name[sizeof long_name - 1] = '\0';
  struct {
    const char *name;
    int for_register_only;
  } bad_names[] = {
      {NULL, 0}, {"a/b", 0}, {"/../x", 0}, {"\xff\xfe", 0}, {"ok\xc0\xaf", 0}, {long_name, 0},
      {"a\tb", 1}, {"a\rb", 1}, {"a\nb", 1},
  };
  char buf[64];
  oq_conn *c = (oq_conn *)&buf; /* must be set to NULL on failure */
  for (size_t i = 0; i < sizeof bad_names / sizeof bad_names[0]; ++i) {
    const char *n = bad_names[i].name;
    oq_error e = {0, ""};
    CHECK(oq_register(n, 1000, &e) == OQ_ERR_INVALID && e.code == OQ_ERR_INVALID && e.message[0],
          "register case %zu: %s", i, e.message);
    if (bad_names[i].for_register_only) continue;
    e.code = 0;
    CHECK(oq_get(n, 1000, buf, sizeof buf, NULL, &e) == OQ_ERR_INVALID && e.message[0], "get case %zu", i);
    CHECK(oq_host_open(n, 1000, &c, &e) == OQ_ERR_INVALID && c == NULL, "host_open case %zu", i);
    c = (oq_conn *)&buf;
    CHECK(oq_receiver_open(n, 1000, &c, &e) == OQ_ERR_INVALID && c == NULL, "receiver_open case %zu", i);
    if (n != long_name) /* a pipe's whole name may be longer */
      CHECK(oq_pipe_open(n, 1000, &c, &e) == OQ_ERR_INVALID && c == NULL, "pipe_open case %zu", i);
  }
  oq_error e = {0, ""};
  char long_pipe[247];
  memset(long_pipe, 'p', sizeof long_pipe - 1);
  long_pipe[sizeof long_pipe - 1] = '\0';
  const char *bad_pipes[] = {"", ".", "..", long_pipe};
  for (size_t i = 0; i < sizeof bad_pipes / sizeof bad_pipes[0]; ++i)
    CHECK(oq_pipe_open(bad_pipes[i], 1000, &c, &e) == OQ_ERR_INVALID, "pipe \"%s\"", bad_pipes[i]);
  CHECK(oq_get("CBAD", -1, buf, sizeof buf, NULL, &e) == OQ_ERR_INVALID, "negative time-out");
  CHECK(oq_host_open("CBAD", 1000, NULL, &e) == OQ_ERR_INVALID, "NULL conn pointer");
  CHECK(oq_register("a/b", 1000, NULL) == OQ_ERR_INVALID, "the error out-parameter may be NULL");

  oq_conn *h = NULL;
  int rc = oq_host_open("CBAD", patience_ms, &h, &e);
  CHECK(rc == OQ_OK, "host_open: %s", e.message);
  if (rc == OQ_OK) {
    const char *bad_lines[] = {NULL, "two\r\nlines", "cr\rinside", "lf\ninside", "\xff", "ok\xed\xa0\x80"};
    for (size_t i = 0; i < sizeof bad_lines / sizeof bad_lines[0]; ++i) {
      CHECK(oq_send(h, bad_lines[i]) == OQ_ERR_INVALID, "line case %zu", i);
      CHECK(oq_conn_errcode(h) == OQ_ERR_INVALID && oq_conn_error(h)[0], "line case %zu message", i);
    }
    char *huge = malloc(OQ_MAX_LINE + 2);
    if (huge) {
      memset(huge, 'x', OQ_MAX_LINE + 1);
      huge[OQ_MAX_LINE + 1] = '\0';
      CHECK(oq_send(h, huge) == OQ_ERR_INVALID, "a line over the bound");
      free(huge);
    }
    CHECK(oq_finish(h) == OQ_OK, "finish: %s", oq_conn_error(h));
    oq_close(h);
  }
  expect_get("CBAD", "good");
  /* NULL connections and buffers. */
  size_t got = 0;
  CHECK(oq_send(NULL, "x") == OQ_ERR_INVALID, "send NULL");
  CHECK(oq_request(NULL, buf, sizeof buf, NULL) == OQ_ERR_INVALID, "request NULL");
  CHECK(oq_read(NULL, buf, sizeof buf, &got, 0) == OQ_ERR_INVALID, "read NULL");
  CHECK(oq_write(NULL, "x", 1) == OQ_ERR_INVALID, "write NULL");
  CHECK(oq_finish(NULL) == OQ_ERR_INVALID, "finish NULL");
  CHECK(oq_conn_errcode(NULL) == OQ_ERR_INVALID && oq_conn_error(NULL)[0], "error of NULL");
  oq_close(NULL);
  CHECK(strcmp(oq_strerror(OQ_ERR_TIMEOUT), "timed out") == 0, "strerror");
  CHECK(oq_strerror(12345)[0] != '\0', "strerror of an unknown code");
}

/* A channel that nobody registered is told from one that does not answer, without
 * waiting for the time-out, also when the time-out is shorter than the grace period. */
static void test_unregistered_channel_is_not_found(void) {
  const int timeouts[] = {patience_ms, 100};
  for (size_t i = 0; i < sizeof timeouts / sizeof timeouts[0]; ++i) {
    char buf[16];
    oq_error e = {0, ""};
    double t0 = now_s();
    int rc = oq_get("CNOBODY", timeouts[i], buf, sizeof buf, NULL, &e);
    CHECK(rc == OQ_ERR_NOTFOUND, "%d %s", rc, e.message);
    CHECK(strstr(e.message, "oq_td_pipe-CNOBODY-R") != NULL, "%s", e.message);
    CHECK(now_s() - t0 < 30, "took %.1f s", now_s() - t0);
    oq_conn *c = NULL;
    rc = oq_host_open("CNOBODY", timeouts[i], &c, &e);
    CHECK(rc == OQ_ERR_NOTFOUND && c == NULL, "host: %d %s", rc, e.message);
  }
  CHECK(strstr(oq_strerror(OQ_ERR_NOTFOUND), "does not exist") != NULL, "%s", oq_strerror(OQ_ERR_NOTFOUND));
  /* Registered, it is served at once: its pipes are waited for. */
  oq_error e = {0, ""};
  CHECK(oq_register("CNOWHERE", patience_ms, &e) == OQ_OK, "%s", e.message);
  send_line("CNOWHERE", "here");
  expect_get("CNOWHERE", "here");
}

/* Raw bytes on any pipe, as the tool's connect does. */
static void test_raw_pipe(void) {
  open_channel("CRAW");
  send_line("CRAW", "rawline");
  oq_conn *c = NULL;
  oq_error e = {0, ""};
  int rc = oq_pipe_open("oq_td_pipe-CRAW-R", patience_ms, &c, &e);
  CHECK(rc == OQ_OK, "%s", e.message);
  if (rc != OQ_OK) return;
  CHECK(oq_write(c, "get\r\n", 5) == OQ_OK, "write");
  char all[256] = "";
  size_t have = 0;
  /* The first client's unasked line and the answer. */
  while (have < 18) {
    size_t got = 0;
    rc = oq_read(c, all + have, sizeof all - 1 - have, &got, patience_ms);
    if (rc != OQ_OK) break;
    have += got;
  }
  all[have] = '\0';
  CHECK(strcmp(all, "rawline\r\nrawline\r\n") == 0, "read \"%s\"", all);
  size_t got = 0;
  CHECK(oq_read(c, all, sizeof all, &got, 100) == OQ_ERR_TIMEOUT && got == 0, "nothing more");
  oq_close(c);
}

/* Threads wait at once, each up to its own deadline: a short wait is not stretched by
 * a longer one in another thread, nor cut short by it. */
struct waiter {
  const char *name;
  int timeout_ms;
  int rc;
  double took;
};

static void *wait_get(void *arg) {
  struct waiter *w = arg;
  char buf[64];
  oq_error e = {0, ""};
  double t0 = now_s();
  w->rc = oq_get(w->name, w->timeout_ms, buf, sizeof buf, NULL, &e);
  w->took = now_s() - t0;
  return NULL;
}

static void test_threads_wait_each_to_their_own_deadline(void) {
  open_channel("CBUSY");
  open_channel("CFREE");
  send_line("CFREE", "free");
  /* A receiver that stays connected holds CBUSY's receiver pipe. */
  oq_conn *holder = NULL;
  oq_error e = {0, ""};
  int rc = oq_receiver_open("CBUSY", patience_ms, &holder, &e);
  CHECK(rc == OQ_OK, "%s", e.message);
  struct waiter short_wait = {"CBUSY", 300, -1, 0}, long_wait = {"CBUSY", 8000, -1, 0},
                free_get = {"CFREE", patience_ms, -1, 0};
  pthread_t t1, t2, t3;
  pthread_create(&t2, NULL, wait_get, &long_wait);
  pthread_create(&t1, NULL, wait_get, &short_wait);
  pthread_create(&t3, NULL, wait_get, &free_get);
  pthread_join(t1, NULL);
  pthread_join(t3, NULL);
  pthread_join(t2, NULL);
  CHECK(short_wait.rc == OQ_ERR_TIMEOUT && short_wait.took < 6, "short wait: %d after %.2f s", short_wait.rc,
        short_wait.took);
  CHECK(long_wait.rc == OQ_ERR_TIMEOUT && long_wait.took >= 7.9, "long wait: %d after %.2f s", long_wait.rc,
        long_wait.took);
  CHECK(free_get.rc == OQ_OK, "the free channel: %d", free_get.rc);
  oq_close(holder);
  expect_get("CBUSY", "");
}

/* ---- watches ---- */

struct event {
  int rc;
  oq_event ev;
  char name[64];
  char line[256];
};

/* The next event of a channel whose name starts with `prefix` (a watch of all channels
 * also sees the other tests' channels). */
static struct event next_of(oq_conn *w, const char *prefix) {
  struct event e;
  for (;;) {
    memset(&e, 0, sizeof e);
    e.rc = oq_watch_next(w, patience_ms, &e.ev, e.name, sizeof e.name, e.line, sizeof e.line);
    if (e.rc != OQ_OK || strncmp(e.name, prefix, strlen(prefix)) == 0) return e;
  }
}

static void expect_event(oq_conn *w, const char *prefix, int kind, const char *name, const char *line) {
  struct event e = next_of(w, prefix);
  CHECK(e.rc == OQ_OK, "watch_next: %d %s", e.rc, oq_conn_error(w));
  if (e.rc != OQ_OK) return;
  CHECK(e.ev.kind == kind && strcmp(e.name, name) == 0 && strcmp(e.line, line) == 0,
        "event %d \"%s\" \"%s\", wanted %d \"%s\" \"%s\"", e.ev.kind, e.name, e.line, kind, name, line);
  CHECK(e.ev.missed == 0 && e.ev.name_needed == strlen(name) + 1 && e.ev.line_needed == strlen(line) + 1,
        "missed %llu, sizes %zu %zu", e.ev.missed, e.ev.name_needed, e.ev.line_needed);
}

/* Two watches at once, one on names and one on all channels: each is told the state it
 * asked for, then every change as it happens. */
static void test_watch_states_and_changes(void) {
  const char *names[] = {"CW1", "CWNONE"};
  oq_conn *some = NULL, *all = NULL;
  oq_error e = {0, ""};
  int rc = oq_watch_open(names, 2, patience_ms, &some, &e);
  CHECK(rc == OQ_OK, "watch_open: %d %s", rc, e.message);
  rc = oq_watch_open(NULL, 0, patience_ms, &all, &e);
  CHECK(rc == OQ_OK, "watch_open all: %d %s", rc, e.message);
  if (!some || !all) return;
  expect_event(some, "CW", OQ_EVENT_END, "CW1", "");
  expect_event(some, "CW", OQ_EVENT_END, "CWNONE", "");
  open_channel("CW1");
  /* Both watchers take the start before the line comes: a line that came first
     would replace it, as it should for a watcher that has not read yet. */
  expect_event(some, "CW", OQ_EVENT_START, "CW1", "");
  expect_event(all, "CW", OQ_EVENT_START, "CW1", "");
  send_line("CW1", "a\tb");
  expect_event(some, "CW", OQ_EVENT_DATA, "CW1", "a\tb");
  expect_event(all, "CW", OQ_EVENT_DATA, "CW1", "a\tb");
  /* An empty line is data too. */
  send_line("CW1", "");
  expect_event(some, "CW", OQ_EVENT_DATA, "CW1", "");

  /* Too small a buffer: the sizes, and the same event again. */
  send_line("CW1", "longer line");
  struct event small;
  memset(&small, '#', sizeof small);
  small.rc = oq_watch_next(some, patience_ms, &small.ev, small.name, 2, small.line, 4);
  CHECK(small.rc == OQ_ERR_BUFFER, "small buffers: %d %s", small.rc, oq_conn_error(some));
  CHECK(small.ev.kind == OQ_EVENT_DATA && small.ev.name_needed == 4 && small.ev.line_needed == 12,
        "sizes %zu %zu", small.ev.name_needed, small.ev.line_needed);
  CHECK(small.name[0] == '#' && small.line[0] == '#', "a small buffer was written");
  CHECK(oq_watch_next(some, patience_ms, &small.ev, small.name, 4, NULL, 0) == OQ_ERR_BUFFER,
        "no line buffer for data");
  expect_event(some, "CW", OQ_EVENT_DATA, "CW1", "longer line");

  /* A channel added to the watch: its state comes next. */
  open_channel("CW2");
  send_line("CW2", "two");
  const char *more[] = {"CW2"};
  CHECK(oq_watch_add(some, more, 1) == OQ_OK, "watch_add: %s", oq_conn_error(some));
  expect_event(some, "CW", OQ_EVENT_DATA, "CW2", "two");
  oq_close(some);
  oq_close(all);
}

struct slow_reader {
  oq_conn *w;
  struct event e;
};

static void *wait_event(void *arg) {
  struct slow_reader *r = arg;
  r->e = next_of(r->w, "CW");
  return NULL;
}

static void test_watch_add_while_waiting(void) {
  const char *first[] = {"CWIDLE"};
  oq_conn *w = NULL;
  oq_error e = {0, ""};
  int rc = oq_watch_open(first, 1, patience_ms, &w, &e);
  CHECK(rc == OQ_OK, "watch_open: %d %s", rc, e.message);
  if (!w) return;
  expect_event(w, "CW", OQ_EVENT_END, "CWIDLE", "");
  open_channel("CWLATE");
  send_line("CWLATE", "late");
  struct slow_reader r = {w, {0}};
  pthread_t t;
  pthread_create(&t, NULL, wait_event, &r);
  const char *later[] = {"CWLATE"};
  CHECK(oq_watch_add(w, later, 1) == OQ_OK, "watch_add: %s", oq_conn_error(w));
  pthread_join(t, NULL);
  CHECK(r.e.rc == OQ_OK && r.e.ev.kind == OQ_EVENT_DATA && strcmp(r.e.name, "CWLATE") == 0 &&
            strcmp(r.e.line, "late") == 0,
        "the waiting thread got %d %d \"%s\" \"%s\"", r.e.rc, r.e.ev.kind, r.e.name, r.e.line);
  oq_close(w);
}

/* Requests that add no channel (one watched already) are answered by `ready` alone: a
 * read that takes only those holds no event, and the waiting call goes on to the next. */
static void test_watch_add_of_nothing_new(void) {
  const char *names[] = {"CWAGAIN"};
  oq_conn *w = NULL;
  oq_error e = {0, ""};
  int rc = oq_watch_open(names, 1, patience_ms, &w, &e);
  CHECK(rc == OQ_OK, "watch_open: %d %s", rc, e.message);
  if (!w) return;
  expect_event(w, "CW", OQ_EVENT_END, "CWAGAIN", "");
  struct slow_reader r = {w, {0}};
  pthread_t t;
  pthread_create(&t, NULL, wait_event, &r);
  for (int i = 0; i < 8; ++i) CHECK(oq_watch_add(w, names, 1) == OQ_OK, "watch_add: %s", oq_conn_error(w));
  open_channel("CWAGAIN");
  pthread_join(t, NULL);
  CHECK(r.e.rc == OQ_OK && r.e.ev.kind == OQ_EVENT_START && strcmp(r.e.name, "CWAGAIN") == 0,
        "the waiting thread got %d %d \"%s\"", r.e.rc, r.e.ev.kind, r.e.name);
  oq_close(w);
}

/* A watcher that does not read is sent the latest line of its channel when it reads
 * again, with the count of the changes it missed: every change is either sent or
 * counted. The lines are long enough to fill the pipe many times over. */
static void test_watch_conflates_for_a_slow_reader(void) {
  enum { changes = 24, line_bytes = 200000 };
  const char *names[] = {"CWSLOW"};
  oq_conn *w = NULL;
  oq_error e = {0, ""};
  int rc = oq_watch_open(names, 1, patience_ms, &w, &e);
  CHECK(rc == OQ_OK, "watch_open: %d %s", rc, e.message);
  if (!w) return;
  expect_event(w, "CW", OQ_EVENT_END, "CWSLOW", "");
  open_channel("CWSLOW");
  oq_conn *h = NULL;
  rc = oq_host_open("CWSLOW", patience_ms, &h, &e);
  CHECK(rc == OQ_OK, "host_open: %s", e.message);
  if (rc != OQ_OK) return;
  static char line[line_bytes + 1];
  for (int i = 1; i <= changes; ++i) {
    memset(line, 'a' + i % 26, line_bytes);
    snprintf(line, 16, "%08d", i);
    line[8] = ':';
    CHECK(oq_send(h, line) == OQ_OK, "send %d: %s", i, oq_conn_error(h));
  }
  CHECK(oq_finish(h) == OQ_OK, "finish: %s", oq_conn_error(h));
  oq_close(h);
  static char got[line_bytes + 1];
  char name[16];
  unsigned long long counted = 0, missed = 0;
  for (;;) {
    oq_event ev;
    rc = oq_watch_next(w, patience_ms, &ev, name, sizeof name, got, sizeof got);
    CHECK(rc == OQ_OK, "watch_next: %d %s", rc, oq_conn_error(w));
    if (rc != OQ_OK) break;
    counted += 1 + ev.missed;
    missed += ev.missed;
    if (ev.kind == OQ_EVENT_DATA && strcmp(got, line) == 0) break;
  }
  CHECK(counted == changes + 1, "%llu changes sent or counted as missed, wanted %d (start and data)", counted,
        changes + 1);
  CHECK(missed > 0, "nothing was missed, though the watcher did not read");
  oq_close(w);
}

/* A watcher that did not read while its channel took 2,000 lines is handed the latest
 * line first, or one older line before it: the library takes all that its pipe holds
 * and keeps the newest event, counting the rest as missed. */
static void test_watch_after_a_stall_starts_with_the_latest(void) {
  enum { changes = 2000, line_bytes = 215 };
  const char *names[] = {"CWSTALL"};
  open_channel("CWSTALL");
  oq_conn *w = NULL;
  oq_error e = {0, ""};
  int rc = oq_watch_open(names, 1, patience_ms, &w, &e);
  CHECK(rc == OQ_OK, "watch_open: %d %s", rc, e.message);
  if (!w) return;
  expect_event(w, "CWSTALL", OQ_EVENT_START, "CWSTALL", "");
  oq_conn *h = NULL;
  rc = oq_host_open("CWSTALL", patience_ms, &h, &e);
  CHECK(rc == OQ_OK, "host_open: %s", e.message);
  if (rc != OQ_OK) return;
  char line[line_bytes + 1];
  for (int i = 1; i <= changes; ++i) {
    memset(line, 'x', line_bytes);
    line[line_bytes] = '\0';
    snprintf(line, 16, "%08d", i);
    line[8] = ':';
    CHECK(oq_send(h, line) == OQ_OK, "send %d: %s", i, oq_conn_error(h));
  }
  CHECK(oq_finish(h) == OQ_OK, "finish: %s", oq_conn_error(h));
  oq_close(h);
  /* The server has the last line once get answers with it. */
  char latest[line_bytes + 1];
  for (double t0 = now_s(); now_s() - t0 < patience_ms / 1000.0;) {
    if (oq_get("CWSTALL", patience_ms, latest, sizeof latest, NULL, &e) == OQ_OK && strcmp(latest, line) == 0) break;
  }
  CHECK(strcmp(latest, line) == 0, "get: \"%.20s\"", latest);
  char got[line_bytes + 1], name[16];
  unsigned long long counted = 0;
  int events = 0, previous = 0;
  for (;;) {
    oq_event ev;
    rc = oq_watch_next(w, patience_ms, &ev, name, sizeof name, got, sizeof got);
    CHECK(rc == OQ_OK && ev.kind == OQ_EVENT_DATA, "watch_next: %d %s", rc, oq_conn_error(w));
    if (rc != OQ_OK) break;
    ++events;
    counted += 1 + ev.missed;
    const int n = atoi(got);
    CHECK(n > previous, "line %d after line %d", n, previous);
    previous = n;
    if (strcmp(got, line) == 0) break;
  }
  CHECK(events <= 2, "%d events up to the latest line, wanted at most one older line before it", events);
  CHECK(counted == changes, "%llu changes sent or counted as missed, wanted %d", counted, changes);
  CHECK(oq_watch_next(w, 100, &(oq_event){0}, name, sizeof name, got, sizeof got) == OQ_ERR_TIMEOUT, "nothing more");
  oq_close(w);
}

static long long wall_us(void) {
  struct timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  return (long long)t.tv_sec * 1000000 + t.tv_nsec / 1000;
}

/* A watch with OQ_WATCH_TIMES: each start and data says when the server took it, and
 * the server when it started; a watch without the flag has no times to give. */
static void test_watch_times(void) {
  const char *names[] = {"CWT1", "CWTNONE"};
  oq_conn *w = NULL, *plain = NULL;
  oq_error e = {0, ""};
  const long long before_open = wall_us();
  /* Opened before the channel runs: the states they begin with are taken whole before
     the start comes, which then cannot replace them. */
  int rc = oq_watch_open_ex(names, 2, OQ_WATCH_TIMES, patience_ms, &w, &e);
  CHECK(rc == OQ_OK, "watch_open_ex: %d %s", rc, e.message);
  rc = oq_watch_open_ex(names, 2, 0, patience_ms, &plain, &e);
  CHECK(rc == OQ_OK, "watch_open_ex without flags: %d %s", rc, e.message);
  if (!w || !plain) return;
  long long event_us = 0, server_us = 0;
  CHECK(oq_watch_times(plain, &event_us, &server_us) == OQ_ERR_INVALID, "times of a watch without the flag");
  CHECK(oq_watch_times(w, &event_us, &server_us) == OQ_OK, "watch_times");
  CHECK(event_us == -1 && server_us > 0 && server_us <= before_open, "before any event: %lld, server %lld",
        event_us, server_us);
  expect_event(w, "CWT", OQ_EVENT_END, "CWT1", "");
  expect_event(w, "CWT", OQ_EVENT_END, "CWTNONE", "");
  CHECK(oq_watch_times(w, &event_us, NULL) == OQ_OK && event_us == -1, "end at %lld", event_us);
  expect_event(plain, "CWT", OQ_EVENT_END, "CWT1", "");
  expect_event(plain, "CWT", OQ_EVENT_END, "CWTNONE", "");
  const long long before_start = wall_us();
  open_channel("CWT1");
  expect_event(w, "CWT", OQ_EVENT_START, "CWT1", "");
  CHECK(oq_watch_times(w, &event_us, NULL) == OQ_OK && event_us >= before_start && event_us <= wall_us(),
        "start at %lld, registered after %lld", event_us, before_start);
  expect_event(plain, "CWT", OQ_EVENT_START, "CWT1", "");
  const long long before_data = wall_us();
  send_line("CWT1", "EURUSD\tbuy");
  expect_event(w, "CWT", OQ_EVENT_DATA, "CWT1", "EURUSD\tbuy");
  CHECK(oq_watch_times(w, &event_us, &server_us) == OQ_OK && event_us >= before_data && event_us <= wall_us(),
        "data at %lld, sent after %lld", event_us, before_data);
  /* The line itself is the host's, without the time. */
  expect_event(plain, "CWT", OQ_EVENT_DATA, "CWT1", "EURUSD\tbuy");
  oq_conn *refused = NULL;
  CHECK(oq_watch_open_ex(names, 2, 2, patience_ms, &refused, &e) == OQ_ERR_INVALID && !refused, "an unknown flag");
  CHECK(oq_watch_times(NULL, NULL, NULL) == OQ_ERR_INVALID, "times of NULL");
  oq_close(w);
  oq_close(plain);
}

static void test_watch_bad_input(void) {
  oq_conn *w = NULL;
  oq_error e = {0, ""};
  const char *tab[] = {"C\tW"}, *lf[] = {"C\nW"}, *slash[] = {"C/W"}, *none[] = {NULL};
  CHECK(oq_watch_open(NULL, 1, 1000, &w, &e) == OQ_ERR_INVALID && w == NULL, "names NULL, count 1");
  CHECK(oq_watch_open(tab, 0, 1000, &w, &e) == OQ_ERR_INVALID, "names, count 0");
  CHECK(oq_watch_open(tab, 1, 1000, &w, &e) == OQ_ERR_INVALID && strstr(e.message, "TAB"), "%s", e.message);
  CHECK(oq_watch_open(lf, 1, 1000, &w, &e) == OQ_ERR_INVALID, "LF in a name");
  CHECK(oq_watch_open(slash, 1, 1000, &w, &e) == OQ_ERR_INVALID, "slash in a name");
  CHECK(oq_watch_open(none, 1, 1000, &w, &e) == OQ_ERR_INVALID, "a NULL name");
  CHECK(oq_watch_open(NULL, 0, -1, &w, &e) == OQ_ERR_INVALID, "negative time-out");
  CHECK(oq_watch_open(NULL, 0, 1000, NULL, &e) == OQ_ERR_INVALID, "NULL conn pointer");
  oq_event ev;
  char name[8];
  CHECK(oq_watch_next(NULL, 0, &ev, name, sizeof name, NULL, 0) == OQ_ERR_INVALID, "next NULL");
  CHECK(oq_watch_add(NULL, tab, 1) == OQ_ERR_INVALID, "add NULL");
  open_channel("CWBAD");
  oq_conn *h = NULL;
  if (oq_host_open("CWBAD", patience_ms, &h, &e) == OQ_OK) {
    CHECK(oq_watch_next(h, 0, &ev, name, sizeof name, NULL, 0) == OQ_ERR_INVALID, "next on a host connection");
    CHECK(oq_watch_add(h, tab, 1) == OQ_ERR_INVALID, "add on a host connection");
    oq_close(h);
  }
  const char *ok[] = {"CWBAD"};
  if (oq_watch_open(ok, 1, patience_ms, &w, &e) == OQ_OK) {
    CHECK(oq_watch_next(w, 0, NULL, name, sizeof name, NULL, 0) == OQ_ERR_INVALID, "ev NULL");
    CHECK(oq_watch_add(w, tab, 1) == OQ_ERR_INVALID, "add a name with a TAB");
    CHECK(oq_watch_add(w, ok, 0) == OQ_ERR_INVALID, "add nothing");
    expect_event(w, "CW", OQ_EVENT_START, "CWBAD", "");
    CHECK(oq_watch_next(w, 50, &ev, name, sizeof name, NULL, 0) == OQ_ERR_TIMEOUT, "nothing more");
    oq_close(w);
  }
  CHECK(strcmp(oq_strerror(OQ_ERR_NOTFOUND), "unknown result code") != 0, "strerror of NOTFOUND");
}

/* Last, for it takes the watch pipe away: a server that runs without one is told from
 * one that does not run; and a watch ends with the server. */
static void test_watch_without_the_pipe_and_server_end(const char *home, pid_t server) {
  oq_conn *w = NULL;
  oq_error e = {0, ""};
  int rc = oq_watch_open(NULL, 0, patience_ms, &w, &e);
  CHECK(rc == OQ_OK, "watch_open: %d %s", rc, e.message);
  char lock[4200];
  snprintf(lock, sizeof lock, "%s/.wine/dosdevices/pipe/oq_watch_pipe.lock", home);
  CHECK(unlink(lock) == 0, "unlink %s: %s", lock, strerror(errno));
  oq_conn *none = NULL;
  rc = oq_watch_open(NULL, 0, patience_ms, &none, &e);
  CHECK(rc == OQ_ERR_NOTFOUND && none == NULL, "a server without the watch pipe: %d %s", rc, e.message);
  CHECK(strstr(e.message, "oq_watch_pipe") != NULL, "%s", e.message);
  kill(server, SIGTERM);
  int status;
  waitpid(server, &status, 0);
  if (!w) return;
  oq_event ev;
  char name[64];
  static char line[OQ_MAX_LINE + 1];
  do rc = oq_watch_next(w, patience_ms, &ev, name, sizeof name, line, sizeof line);
  while (rc == OQ_OK);
  CHECK(rc == OQ_ERR_CLOSED, "after the server's end: %d %s", rc, oq_conn_error(w));
  CHECK(oq_watch_next(w, patience_ms, &ev, name, sizeof name, line, sizeof line) == OQ_ERR_CLOSED, "and again");
  oq_close(w);
  /* Its nodes stay behind, and nobody serves them: said at once. */
  const double t0 = now_s();
  rc = oq_get("CACC1", patience_ms, line, sizeof line, NULL, &e);
  CHECK(rc == OQ_ERR_NOSERVER && now_s() - t0 < 2, "get after the server's end: %d %s", rc, e.message);
}

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: lib_test SERVER VERSION\n");
    return 2;
  }
  CHECK(strcmp(oq_version(), argv[2]) == 0, "version %s", oq_version());

  const char *tmp = getenv("TMPDIR");
  char home_buf[4096];
  snprintf(home_buf, sizeof home_buf, "%s/oq-lib-test-XXXXXX", tmp && *tmp ? tmp : "/tmp");
  char *dir = mkdtemp(home_buf);
  if (!dir) {
    perror("mkdtemp");
    return 1;
  }
  setenv("HOME", dir, 1);
  char pipes[4200];
  snprintf(pipes, sizeof pipes, "mkdir -p '%s/.wine/dosdevices/pipe'", dir);
  if (system(pipes) != 0) return 1;

  test_no_server_fails_at_once();

  pid_t server = fork();
  if (server == 0) {
    if (!freopen("/dev/null", "w", stdout)) _exit(127);
    execl(argv[1], argv[1], (char *)NULL);
    perror("exec server");
    _exit(127);
  }
  wait_for_server(dir);

  test_round_trip();
  test_receiver_connection();
  test_one_shot_small_buffer();
  test_bad_input();
  test_unregistered_channel_is_not_found();
  test_raw_pipe();
  test_threads_wait_each_to_their_own_deadline();
  test_watch_states_and_changes();
  test_watch_add_while_waiting();
  test_watch_add_of_nothing_new();
  test_watch_conflates_for_a_slow_reader();
  test_watch_after_a_stall_starts_with_the_latest();
  test_watch_times();
  test_watch_bad_input();
  test_watch_without_the_pipe_and_server_end(dir, server);
  char rm[4200];
  snprintf(rm, sizeof rm, "rm -rf '%s'", dir);
  if (system(rm) != 0) fprintf(stderr, "could not remove %s\n", dir);
  if (failures) fprintf(stderr, "%d checks failed\n", failures);
  return failures ? 1 : 0;
}
