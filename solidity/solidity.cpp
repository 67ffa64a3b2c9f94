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
namespace {

// The contract with @NAME@ for the key's parts.
constexpr std::string_view kContract = R"(// SPDX-License-Identifier: MIT
// Groth16 verifier over BN254 (alt_bn128) for one verification key, written by g16.
pragma solidity >=0.7.0 <0.9.0;

contract Groth16Verifier {
    // e(A, B) * e(alpha, -beta) * e(vk_x, -gamma) * e(C, -delta) == 1 on the precompiles
    // 6 (G1 addition), 7 (G1 multiplication) and 8 (pairing check), with
    // vk_x = IC0 + sum _pubSignals[i] * IC(i+1). False, never a revert, for a proof
    // that does not verify, a coordinate >= q or a signal >= r.
    function verifyProof(uint[2] calldata _pA, uint[2][2] calldata _pB, uint[2] calldata _pC@SIGNALS@) public view returns (bool) {
        assembly {
            let q := 0x30644e72e131a029b85045b68181585d97816a916871ca8d3c208c16d87cfd47
            let ok := and(lt(calldataload(_pA), q), lt(calldataload(add(_pA, 32)), q))
            ok := and(ok, and(lt(calldataload(_pB), q), lt(calldataload(add(_pB, 32)), q)))
            ok := and(ok, and(lt(calldataload(add(_pB, 64)), q), lt(calldataload(add(_pB, 96)), q)))
            ok := and(ok, and(lt(calldataload(_pC), q), lt(calldataload(add(_pC, 32)), q)))
@SIGNAL_CHECKS@            if iszero(ok) {
                mstore(0, 0)
                return(0, 32)
            }

@VK_X@
@GAMMA@            // A, B as given
            calldatacopy(192, _pA, 64)
            calldatacopy(256, _pB, 128)
@ALPHA@@BETA@            // C as given
            calldatacopy(576, _pC, 64)
@DELTA@
            ok := and(ok, staticcall(gas(), 8, 0, 768, 0, 32))
            mstore(0, and(ok, mload(0)))
            return(0, 32)
        }
    }
}
)";

// Puts value where @name@ stands (once each, in kContract).
void Fill(std::string& text, std::string_view name, const std::string& value) {
  std::string mark = "@";
  mark += name;
  mark += '@';
  text.replace(text.find(mark), mark.size(), value);
}

}  // namespace

std::string VerifierContract(const types::Vk& vk) {
  const size_t n = vk.IC.size() - 1;
  const std::string indent = "            ";
  std::string signals, checks, vkx;
  if (n > 0) {
    signals = ", uint[" + std::to_string(n) + "] calldata _pubSignals";
    checks = indent + "let r := 0x30644e72e131a029b85045b68181585d2833e84879b9709143e1f593f0000001\n";
  }
  StoreG1(vkx, 0, vk.IC[0], "vk_x = IC0 + ...");
  for (size_t i = 0; i < n; ++i) {
    const std::string signal = "calldataload(add(_pubSignals, " + std::to_string(32 * i) + "))";
    checks += indent + "ok := and(ok, lt(" + signal + ", r))\n";
    vkx += indent + "// + _pubSignals[" + std::to_string(i) + "] * IC" + std::to_string(i + 1) + "\n";
    vkx += indent + "mstore(64, " + Word(vk.IC[i + 1].x) + ")\n";
    vkx += indent + "mstore(96, " + Word(vk.IC[i + 1].y) + ")\n";
    vkx += indent + "mstore(128, " + signal + ")\n";
    vkx += indent + "ok := and(ok, staticcall(gas(), 7, 64, 96, 64, 64))\n";
    vkx += indent + "ok := and(ok, staticcall(gas(), 6, 0, 128, 0, 64))\n";
  }
  std::string gamma, alpha, beta, delta;
  StoreG2(gamma, 64, vk.Gamma.Neg(), "-gamma");
  StoreG1(alpha, 384, vk.Alpha, "alpha");
  StoreG2(beta, 448, vk.Beta.Neg(), "-beta");
  StoreG2(delta, 640, vk.Delta.Neg(), "-delta");
  std::string s(kContract);
  Fill(s, "SIGNALS", signals);
  Fill(s, "SIGNAL_CHECKS", checks);
  Fill(s, "VK_X", vkx);
  Fill(s, "GAMMA", gamma);
  Fill(s, "ALPHA", alpha);
  Fill(s, "BETA", beta);
  Fill(s, "DELTA", delta);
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
