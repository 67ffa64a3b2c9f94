#pragma once
// Shared big-integer constants, created at start-up in the order Zero, One, MinusOne, Q
// and never changed. They are ready once static initialisation is over: code that runs
// inside another file's static initialisers must not read them.
#include <gmpxx.h>

namespace g16::constants {

extern const mpz_class Zero;
extern const mpz_class One;
extern const mpz_class MinusOne;
// The scalar-field order: the same value as types::R, but its own object.
extern const mpz_class Q;

// The decimal text Q is parsed from.
inline constexpr const char* kQDecimal =
    "21888242871839275222246405745257275088548364400416034343698204186575808495617";

// v parsed from base-10 text; a text that does not parse stops the process with
// "Bad base 10 string <text>" on standard error (used for the start-up constants,
// without which nothing could run).
mpz_class ParseDecimalOrDie(const char* text);

}  // namespace g16::constants
