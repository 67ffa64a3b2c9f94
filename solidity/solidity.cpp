#include "solidity/solidity.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "curve/fp.hpp"

namespace g16::solidity {

namespace {

// 0x and 64 hex digits: one EVM word. Every value here is below 2^256 (a
// coordinate below q, a signal below r).
std::string Word(const mpz_class& v) {
  char digits[80];
  mpz_get_str(digits, 16, v.get_mpz_t());
  const size_t n = std::strlen(digits);
  std::string s = "0x";
  s.append(64 - std::min<size_t>(n, 64), '0');
  s.append(digits, n);
  return s;
}
std::string Word(const curve::Fp& f) { return Word(f.ToBigInt()); }

// The precompiles take G2 as x.c1, x.c0, y.c1, y.c0.
struct G2Words {
  std::string x1, x0, y1, y0;
};
G2Words Words(const types::G2& p) { return {Word(p.x.c1), Word(p.x.c0), Word(p.y.c1), Word(p.y.c0)}; }

// Each "mstore(OFFSET, WORD)" line of a G1 or G2 constant at `at` in the
// pairing input.
void StoreG1(std::string& s, int at, const types::G1& p, std::string_view what) {
  s += "            // " + std::string(what) + "\n";
  s += "            mstore(" + std::to_string(at) + ", " + Word(p.x) + ")\n";
  s += "            mstore(" + std::to_string(at + 32) + ", " + Word(p.y) + ")\n";
}
void StoreG2(std::string& s, int at, const types::G2& p, std::string_view what) {
  const G2Words w = Words(p);
  s += "            // " + std::string(what) + "\n";
  int o = at;
  for (const std::string* v : {&w.x1, &w.x0, &w.y1, &w.y0}) {
    s += "            mstore(" + std::to_string(o) + ", " + *v + ")\n";
    o += 32;
  }
}

}  // namespace

// The check is Groth16's equation moved to one side,
//   e(A, B) * e(alpha, -beta) * e(vk_x, -gamma) * e(C, -delta) == 1,
// with vk_x = IC0 + sum s_i IC(i+1). Negating the three key points here, once,
// lets A, B and C go from the call's data to the pairing input untouched (a
// calldatacopy each): the JS tool's contract negates A on every call, reduced mod
// q, which also makes A.y and A.y + q the same proof.
//
// Memory, from 0 (the function returns from assembly, so Solidity's scratch and
// free-pointer words are not needed):
//   0x000 (vk_x, -gamma), 0x0c0 (A, B), 0x180 (alpha, -beta), 0x240 (C, -delta).
// vk_x is summed in place at 0x000 while 0x040..0x0a0 serve as the input of each
// scalar multiplication [IC x, IC y, s] and take its result, so every addition
// reads [vk_x, s IC] straight from 0x000..0x080; -gamma is written afterwards.
// Gas: the precompiles' own prices (6000 per multiplication, 150 per addition,
// 45000 + 4 * 34000 for the pairing, EIP-1108) plus about 25 words of memory.
//
// Every coordinate must be below q and every signal below r before any
// precompile runs: a multiplication takes its scalar mod r (so s and s + r would
// both be accepted) and a precompile given a coordinate >= q fails, which burns
// all the gas passed to it instead of returning false.
std::string VerifierContract(const types::Vk& vk) {
  const size_t n = vk.IC.size() - 1;
  std::string s;
  s += "// SPDX-License-Identifier: MIT\n";
  s += "// Groth16 verifier over BN254 (alt_bn128) for one verification key, written by g16.\n";
  s += "pragma solidity >=0.7.0 <0.9.0;\n\n";
  s += "contract Groth16Verifier {\n";
  s += "    // e(A, B) * e(alpha, -beta) * e(vk_x, -gamma) * e(C, -delta) == 1 on the precompiles\n";
  s += "    // 6 (G1 addition), 7 (G1 multiplication) and 8 (pairing check), with\n";
  s += "    // vk_x = IC0 + sum _pubSignals[i] * IC(i+1). False, never a revert, for a proof\n";
  s += "    // that does not verify, a coordinate >= q or a signal >= r.\n";
  s += "    function verifyProof(uint[2] calldata _pA, uint[2][2] calldata _pB, uint[2] calldata _pC";
  if (n > 0) s += ", uint[" + std::to_string(n) + "] calldata _pubSignals";
  s += ") public view returns (bool) {\n";
  s += "        assembly {\n";
  s += "            let q := 0x30644e72e131a029b85045b68181585d97816a916871ca8d3c208c16d87cfd47\n";
  s += "            let ok := and(lt(calldataload(_pA), q), lt(calldataload(add(_pA, 32)), q))\n";
  for (int i = 0; i < 4; ++i)
    s += "            ok := and(ok, lt(calldataload(add(_pB, " + std::to_string(32 * i) + ")), q))\n";
  s += "            ok := and(ok, and(lt(calldataload(_pC), q), lt(calldataload(add(_pC, 32)), q)))\n";
  if (n > 0) {
    s += "            let r := 0x30644e72e131a029b85045b68181585d2833e84879b9709143e1f593f0000001\n";
    for (size_t i = 0; i < n; ++i)
      s += "            ok := and(ok, lt(calldataload(add(_pubSignals, " + std::to_string(32 * i) + ")), r))\n";
  }
  s += "            if iszero(ok) {\n";
  s += "                mstore(0, 0)\n";
  s += "                return(0, 32)\n";
  s += "            }\n\n";
  StoreG1(s, 0, vk.IC[0], "vk_x = IC0 + ...");
  for (size_t i = 0; i < n; ++i) {
    s += "            // + _pubSignals[" + std::to_string(i) + "] * IC" + std::to_string(i + 1) + "\n";
    s += "            mstore(64, " + Word(vk.IC[i + 1].x) + ")\n";
    s += "            mstore(96, " + Word(vk.IC[i + 1].y) + ")\n";
    s += "            mstore(128, calldataload(add(_pubSignals, " + std::to_string(32 * i) + ")))\n";
    s += "            ok := and(ok, staticcall(gas(), 7, 64, 96, 64, 64))\n";
    s += "            ok := and(ok, staticcall(gas(), 6, 0, 128, 0, 64))\n";
  }
  s += "\n";
  StoreG2(s, 64, vk.Gamma.Neg(), "-gamma");
  s += "            // A, B as given\n";
  s += "            calldatacopy(192, _pA, 64)\n";
  s += "            calldatacopy(256, _pB, 128)\n";
  StoreG1(s, 384, vk.Alpha, "alpha");
  StoreG2(s, 448, vk.Beta.Neg(), "-beta");
  s += "            // C as given\n";
  s += "            calldatacopy(576, _pC, 64)\n";
  StoreG2(s, 640, vk.Delta.Neg(), "-delta");
  s += "\n";
  s += "            ok := and(ok, staticcall(gas(), 8, 0, 768, 0, 32))\n";
  s += "            mstore(0, and(ok, mload(0)))\n";
  s += "            return(0, 32)\n";
  s += "        }\n";
  s += "    }\n";
  s += "}\n";
  return s;
}

std::string Calldata(const types::Proof& p, const std::vector<mpz_class>& pub) {
  // Appends only: GCC 12 warns (falsely) about "..." + std::string chains here.
  std::string s;
  const auto word = [&s](const auto& v) {
    s += '"';
    s += Word(v);
    s += '"';
  };
  const auto pair = [&](const curve::Fp& a, const curve::Fp& b) {
    s += '[';
    word(a);
    s += ", ";
    word(b);
    s += ']';
  };
  pair(p.A.x, p.A.y);
  s += ",[";
  pair(p.B.x.c1, p.B.x.c0);
  s += ',';
  pair(p.B.y.c1, p.B.y.c0);
  s += "],";
  pair(p.C.x, p.C.y);
  s += ",[";
  for (size_t i = 0; i < pub.size(); ++i) {
    if (i > 0) s += ',';
    word(pub[i]);
  }
  s += ']';
  return s;
}

}  // namespace g16::solidity
