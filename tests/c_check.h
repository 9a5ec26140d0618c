// SPDX-License-Identifier: MIT
// The checks of the C tests: each failed one is printed and counted in `failures`,
// and the test goes on, so that one run shows all that is wrong.
#ifndef OQ_TESTS_C_CHECK_H
#define OQ_TESTS_C_CHECK_H

#include <stdio.h>

static int failures;

#define CHECK(cond, ...)                                                       \
  do {                                                                         \
    if (!(cond)) {                                                             \
      ++failures;                                                              \
      fprintf(stderr, "%s:%d: check failed: %s: ", __FILE__, __LINE__, #cond); \
      fprintf(stderr, __VA_ARGS__);                                            \
      fputc('\n', stderr);                                                     \
    }                                                                          \
  } while (0)

/* Generous: the machine may be slow and busy. */
enum { patience_ms = 60000 };

#endif
