// SPDX-License-Identifier: MIT
// The smallest program of ours: whether one starts under this Wine and answers is the
// question before the 32-bit tests run.
#include <stdio.h>

int main(void) {
  printf("answer from a %d-bit program\n", (int)(sizeof(void *) * 8));
  return 0;
}
