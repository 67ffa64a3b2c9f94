#pragma once
// The records that cross every boundary of the system, and the group order R.
#include <gmpxx.h>

#include <cstdint>
#include <vector>

#include "curve/g1.hpp"
#include "curve/g2.hpp"

namespace g16::types {

// r, the order of the BN254 groups and the modulus of the scalar field.
inline const mpz_class R{"21888242871839275222246405745257275088548364400416034343698204186575808495617", 10};

using G1 = curve::G1Affine;
using G2 = curve::G2Affine;

// One coefficient of one variable in one constraint.
struct PolEntry {
  int64_t index;    // constraint index
  mpz_class value;  // coefficient, as read (not reduced)
};
// Constraint index to coefficient; entries in no particular order.
using Table = std::vector<PolEntry>;

using Witness = std::vector<mpz_class>;

struct Proof {
  G1 A;
  G2 B;
  G1 C;
};

struct Vk {
  G1 Alpha;
  G2 Beta;
  G2 Gamma;
  G2 Delta;
  std::vector<G1> IC;
};

struct Pk {
  std::vector<G1> A;
  std::vector<G2> B2;
  std::vector<G1> B1;
  std::vector<G1> C;
  int64_t NVars = 0;
  int64_t NPublic = 0;
  G1 VkAlpha1;
  G1 VkDelta1;
  G1 VkBeta1;
  G2 VkBeta2;
  G2 VkDelta2;
  std::vector<G1> HExps;
  int64_t DomainSize = 0;
  std::vector<Table> PolsA;
  std::vector<Table> PolsB;
  std::vector<Table> PolsC;
};

}  // namespace g16::types
