#pragma once
// The one error line every program of the project ends with,
// "g16: <file>: <problem>": thrown as a Failure from wherever the problem is
// found (a key being loaded by the command, the service or a worker) and
// printed once by whoever runs the program.
#include <string>
#include <string_view>
#include <utility>

#include "core/result.hpp"

namespace g16 {

// Thrown to end a command with one error line; caught in main.
struct Failure {
  std::string line;
};

[[noreturn]] void Fail(const std::string& file, const std::string& message);
// The text with its control characters escaped (\n, \r, \t, else \xNN), so
// that an error naming a file or option with a newline in it stays one line.
std::string OneLine(std::string_view text);
// One line "g16: warning: <file>: <message>" on stderr, whatever --quiet says.
void Warn(const std::string& file, const std::string& message);

template <class T>
T Take(Result<T> r, const std::string& file) {
  if (!r.ok()) Fail(file, r.error().message);
  return std::move(r).value();
}

// Whole file in one buffer, sized up front: keys run to gigabytes.
std::string ReadFile(const std::string& path);

}  // namespace g16
