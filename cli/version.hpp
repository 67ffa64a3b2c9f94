#pragma once
// The build's version (the project's, from CMake), as --version prints it. Only
// the command's own sources see G16_VERSION, so this stays out of common.hpp,
// which the service core includes too.
namespace g16::cli {
inline constexpr char kVersionLine[] = "g16 " G16_VERSION;
}  // namespace g16::cli
