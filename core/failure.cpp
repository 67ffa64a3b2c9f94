/*
 * Errors leave here as a thrown Failure whose text is not yet escaped, while warnings are escaped
 * and printed at once; ReadFile reports directory, open and read errors through Fail.
 */
#include "core/failure.hpp"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <system_error>

namespace g16 {

namespace fs = std::filesystem;

void Fail(const std::string& file, const std::string& message) {
  throw Failure{file.empty() ? message : file + ": " + message};
}

std::string OneLine(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Where char is signed, a UTF-8 byte such as 0xc3 would be negative without the cast and get
    // escaped instead of copied.
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u != 0x7f) {
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += "\\x";
      // Byte 0x1b gives \x1b: the high half is 1, the low half 11, digit b.
      out += "0123456789abcdef"[u >> 4];
      out += "0123456789abcdef"[u & 15];
    }
  }
  return out;
}

void Warn(const std::string& file, const std::string& message) {
  std::cerr << "g16: warning: " << OneLine(file.empty() ? message : file + ": " + message) << std::endl;
}

std::string ReadFile(const std::string& path) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) Fail(path, "is a directory");
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) Fail(path, std::error_code(errno, std::generic_category()).message());
  std::string data;
  const auto size = fs::file_size(path, ec);
  // Only a hint: the loop reads to the end whatever size was reported.
  if (!ec) data.reserve(static_cast<size_t>(size));
  char buf[1 << 16];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
  const bool failed = std::ferror(f) != 0;
  // Saved before fclose, which may overwrite errno.
  const int err = errno;
  std::fclose(f);
  if (failed) Fail(path, std::error_code(err, std::generic_category()).message());
  return data;
}

}  // namespace g16
