// g16 version: the version, as `g16 --version` prints it.
#include <iostream>

#include "cli/common.hpp"
#include "cli/version.hpp"

namespace g16::cli {

Command AddVersion(CLI::App& app) {
  CLI::App* cmd = app.add_subcommand("version", "print the version");
  return {cmd, [] {
            std::cout << kVersionLine << std::endl;
            return kValid;
          }};
}

}  // namespace g16::cli
