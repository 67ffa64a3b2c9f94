#pragma once
// Test material from the optional folder beside the repository (public BN254
// vectors, real keys made by other tools). A user's clone has none, so tests
// that read it skip there; with G16_REQUIRE_SHARED=1 (set by CI) a missing file
// fails the test instead, so a run that has the material can never pass by
// skipping it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace g16::testutil {

inline std::string SharedPath(std::string_view relative) {
  return std::string(G16_SHARED_DIR) + "/" + std::string(relative);
}

inline bool SharedRequired() {
  const char* v = std::getenv("G16_REQUIRE_SHARED");
  return v != nullptr && std::string_view(v) == "1";
}

inline bool SharedExists(std::string_view relative) {
  std::error_code ec;
  return std::filesystem::exists(SharedPath(relative), ec);
}

}  // namespace g16::testutil

// Sets `path` to the shared file or folder `relative`, or ends the current test:
// skipped, or failed where the material is required.
#define G16_NEED_SHARED(path, relative)                                                      \
  do {                                                                                       \
    if (!::g16::testutil::SharedExists(relative)) {                                          \
      if (::g16::testutil::SharedRequired()) {                                               \
        FAIL() << "missing shared test material: " << ::g16::testutil::SharedPath(relative); \
      } else {                                                                               \
        GTEST_SKIP() << "no shared test material: " << ::g16::testutil::SharedPath(relative); \
      }                                                                                      \
    }                                                                                        \
    (path) = ::g16::testutil::SharedPath(relative);                                          \
  } while (0)
