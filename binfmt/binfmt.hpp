#pragma once
// The circuit ecosystem's binary files: the shared container and format
// recognition (container.hpp), Groth16 proving keys (zkey.hpp), witnesses
// (wtns.hpp) and constraint systems (r1cs.hpp).
#include "binfmt/container.hpp"
#include "binfmt/r1cs.hpp"
#include "binfmt/wtns.hpp"
#include "binfmt/zkey.hpp"
