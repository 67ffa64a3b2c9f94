/* What the C test programs share: a check that counts failures and goes on,
 * and a whole file read into memory (NUL-terminated, for the JSON texts). */
#ifndef G16_CAPI_TESTS_CHECK_H
#define G16_CAPI_TESTS_CHECK_H

#include <stdio.h>
#include <stdlib.h>

static int failures = 0;
#define CHECK(cond, ...)                                   \
  do {                                                     \
    if (!(cond)) {                                         \
      fprintf(stderr, "FAIL %s:%d: ", __FILE__, __LINE__); \
      fprintf(stderr, __VA_ARGS__);                        \
      fputc('\n', stderr);                                 \
      ++failures;                                          \
    }                                                      \
  } while (0)

typedef struct {
  char* data;
  size_t size;
} Bytes;

/* dir/name, or the program ends: a test without its files has nothing to check. */
static Bytes ReadAll(const char* dir, const char* name) {
  char path[4096];
  snprintf(path, sizeof path, "%s/%s", dir, name);
  Bytes b = {NULL, 0};
  FILE* f = fopen(path, "rb");
  if (f == NULL) {
    fprintf(stderr, "cannot open %s\n", path);
    exit(1);
  }
  fseek(f, 0, SEEK_END);
  b.size = (size_t)ftell(f);
  fseek(f, 0, SEEK_SET);
  b.data = malloc(b.size + 1);
  if (b.data == NULL || fread(b.data, 1, b.size, f) != b.size) exit(1);
  b.data[b.size] = '\0';
  fclose(f);
  return b;
}

#endif
