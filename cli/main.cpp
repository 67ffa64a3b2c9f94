// The g16 command: one file per subcommand (see common.hpp for the exit status
// and the error line every one of them keeps).
#include <CLI/CLI.hpp>
#include <exception>
#include <iostream>
#include <new>
#include <vector>

#include "cli/common.hpp"

namespace {

using namespace g16::cli;

int Run(int argc, char** argv) {
  CLI::App app{"g16: Groth16 proofs over BN254"};
  app.require_subcommand(1);
  const std::vector<Command> commands{AddProve(app), AddVerify(app), AddSetup(app), AddBench(app),
                                       AddExport(app), AddCheck(app), AddConvert(app)};
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::cerr << "g16: " << e.what() << " (see g16 --help)" << std::endl;
    return kError;
  }
  for (const Command& c : commands)
    if (c.app->parsed()) return c.run();
  return kError;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const Failure& f) {
    std::cerr << "g16: " << f.line << std::endl;
  } catch (const std::bad_alloc&) {
    std::cerr << "g16: out of memory" << std::endl;
  } catch (const std::exception& e) {
    std::cerr << "g16: " << e.what() << std::endl;
  }
  return kError;
}
