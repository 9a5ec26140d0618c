// SPDX-License-Identifier: MIT
// Failing a fuzz check: say what broke and abort, so libFuzzer keeps the input.
#pragma once

#include <cstdio>
#include <cstdlib>

#define OQ_CHECK(cond, ...)                                             \
  do {                                                                  \
    if (!(cond)) {                                                      \
      std::fprintf(stderr, "check failed at %s:%d: %s: ", __FILE__, __LINE__, #cond); \
      std::fprintf(stderr, __VA_ARGS__);                                \
      std::fputc('\n', stderr);                                         \
      std::abort();                                                     \
    }                                                                   \
  } while (0)
