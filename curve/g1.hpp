#pragma once
// G1: y^2 = x^3 + 3 over F_p (prime order r, cofactor 1).
#include "curve/fp.hpp"

namespace g16::curve {

struct G1Affine {
  Fp x, y;
  bool infinity = true;
};

// Jacobian coordinates: (X, Y, Z) stands for (X / Z^2, Y / Z^3); Z = 0 is infinity.
struct G1Jacobian {
  Fp X, Y, Z;
};

}  // namespace g16::curve
