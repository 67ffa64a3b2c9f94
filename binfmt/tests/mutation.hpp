#pragma once
// Hostile files as a table: each mutation of a good file and the error it must give.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace g16::binfmt::testing {

struct Mutation {
  const char* name;
  std::function<void(std::vector<uint8_t>&)> apply;
  std::string want;  // a part of the error message
};

// read(bytes) returns a Result; every mutated file must fail with `want` in its message.
template <class Read>
void ExpectRefused(const std::vector<uint8_t>& good, std::initializer_list<Mutation> cases, Read read) {
  for (const Mutation& c : cases) {
    std::vector<uint8_t> bytes = good;
    c.apply(bytes);
    auto r = read(bytes);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_NE(r.error().message.find(c.want), std::string::npos) << c.name << ": " << r.error().message;
  }
}

}  // namespace g16::binfmt::testing
