#pragma once
// The file formats the subcommands take, told apart by content (never by the
// name): legacy JSON keys and witnesses, and the circuit tools' binary .zkey
// and .wtns.
#include <string>
#include <vector>

#include "binfmt/container.hpp"
#include "ff/limbs.hpp"
#include "types/types.hpp"

namespace g16::service {

// From the first bytes of the file; an unreadable file ends the command.
binfmt::FileKind KindOf(const std::string& path);
const char* KindName(binfmt::FileKind kind);

// A witness file of either form (a .wtns, else a JSON array of scalar texts,
// so that a file of neither form gets the JSON reader's error), as values
// below r: JSON values are taken modulo r, as a proof takes them.
std::vector<ff::Limbs> LoadWitnessValues(const std::string& path, int threads);

// The same values as big integers (the legacy prover's witness).
types::Witness ToWitness(const std::vector<ff::Limbs>& values);
// ... and back (entries reduced modulo r).
std::vector<ff::Limbs> ToValues(const types::Witness& w, int threads);

// A witness is a secret: its values are zeroed before their memory is freed.
void WipeValues(std::vector<ff::Limbs>& v);
void WipeValues(types::Witness& w);

}  // namespace g16::service
