#pragma once
// Points and field elements as decimal JSON texts, through any RapidJSON
// writer: the shape both the legacy key files and the circuit tools' groth16
// files use (G1 ["x", "y", "1"], G2 [["x.c0", "x.c1"], ["y.c0", "y.c1"],
// ["1", "0"]], real parts first, plain affine coordinates).
#include <rapidjson/rapidjson.h>

#include <cstddef>
#include <cstdint>

#include "curve/fp.hpp"
#include "curve/fp2.hpp"
#include "ff/limbs.hpp"
#include "types/types.hpp"

namespace g16::parsers {

// Decimal digits of a 256-bit value into buf (at least 78 bytes), returning the
// length. Schoolbook division of eight 32-bit words by 10^9 (a 64-by-constant
// division the compiler turns into a multiplication), nine digits per round.
inline size_t Decimal(const ff::Limbs& v, char* buf) {
  constexpr uint64_t kBase = 1000000000;  // 10^9 < 2^32
  uint32_t w[8];
  for (int i = 0; i < 4; ++i) {
    w[2 * i] = static_cast<uint32_t>(v[i]);
    w[2 * i + 1] = static_cast<uint32_t>(v[i] >> 32);
  }
  int top = 7;
  while (top >= 0 && w[top] == 0) --top;
  uint32_t parts[9];  // 2^256 < 10^78 <= 10^81
  int n = 0;
  do {
    uint64_t rem = 0;
    for (int i = top; i >= 0; --i) {
      const uint64_t cur = (rem << 32) | w[i];
      w[i] = static_cast<uint32_t>(cur / kBase);
      rem = cur % kBase;
    }
    parts[n++] = static_cast<uint32_t>(rem);
    while (top >= 0 && w[top] == 0) --top;
  } while (top >= 0);
  char* p = buf;
  char lead[10];
  int k = 0;
  for (uint32_t x = parts[n - 1]; k == 0 || x != 0; x /= 10) lead[k++] = static_cast<char>('0' + x % 10);
  while (k > 0) *p++ = lead[--k];
  for (int i = n - 2; i >= 0; --i, p += 9) {
    uint32_t x = parts[i];
    for (int d = 8; d >= 0; --d, x /= 10) p[d] = static_cast<char>('0' + x % 10);
  }
  return static_cast<size_t>(p - buf);
}

template <class W, class F>
void WriteNumber(W& w, const F& f) {
  char buf[80];
  w.String(buf, static_cast<rapidjson::SizeType>(Decimal(f.Regular(), buf)));
}

// ["x", "y", "1"]; the identity as ["0", "1", "0"].
template <class W>
void WriteG1(W& w, const types::G1& p) {
  w.StartArray();
  if (p.IsIdentity()) {
    w.String("0");
    w.String("1");
    w.String("0");
  } else {
    WriteNumber(w, p.x);
    WriteNumber(w, p.y);
    w.String("1");
  }
  w.EndArray();
}

// [["x.c0", "x.c1"], ["y.c0", "y.c1"], ["1", "0"]]; the identity as
// [["0", "0"], ["1", "0"], ["0", "0"]].
template <class W>
void WriteG2(W& w, const types::G2& p) {
  auto pair = [&w](auto&& first, auto&& second) {
    w.StartArray();
    first();
    second();
    w.EndArray();
  };
  auto lit = [&w](const char* s) { return [&w, s] { w.String(s); }; };
  auto num = [&w](const curve::Fp& f) { return [&w, &f] { WriteNumber(w, f); }; };
  w.StartArray();
  if (p.IsIdentity()) {
    pair(lit("0"), lit("0"));
    pair(lit("1"), lit("0"));
    pair(lit("0"), lit("0"));
  } else {
    pair(num(p.x.c0), num(p.x.c1));
    pair(num(p.y.c0), num(p.y.c1));
    pair(lit("1"), lit("0"));
  }
  w.EndArray();
}

}  // namespace g16::parsers
