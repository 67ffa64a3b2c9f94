#pragma once
// G2: the order-r subgroup of the twist y^2 = x^3 + 3/(9+i) over F_p2.
#include "curve/fp2.hpp"

namespace g16::curve {

struct G2Affine {
  Fp2 x, y;
  bool infinity = true;
};

// Jacobian coordinates over F_p2; Z = 0 is infinity.
struct G2Jacobian {
  Fp2 X, Y, Z;
};

}  // namespace g16::curve
