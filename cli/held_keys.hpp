#pragma once
// What the front ends that hold keys (`g16 serve`, `g16 worker`) share: their
// --key options, the keys loaded one after another with a line each, and the
// secret file beside them.
#include <memory>
#include <string>
#include <vector>

#include "cli/common.hpp"
#include "service/keys.hpp"

namespace g16::cli {

// Each --key NAME=PK[,VK] parsed, the names distinct; a bad one ends the command.
std::vector<service::KeySpec> ParseKeyOptions(const std::vector<std::string>& texts);

// Each key read and checked (LoadedKey::Load), in order, with one line on
// stderr per key (its sizes and load time) unless quiet.
std::vector<std::shared_ptr<const service::LoadedKey>> LoadKeys(const std::vector<service::KeySpec>& specs,
                                                                 const Common& common);

// A file holding one token, white space around it dropped; an empty one ends
// the command.
std::string ReadTokenFile(const std::string& file);

}  // namespace g16::cli
