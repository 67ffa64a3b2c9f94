#pragma once
// Output files that belong together (a proof and its public signals) are
// written as one: either every file is replaced or none is.
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace g16::prover {

// Where an output path will be written: a symbolic link is followed to the file
// it names (which then gets replaced, the link stays); anything that exists there
// must be a regular file (a device node, a FIFO, a socket or a folder is refused,
// so that a typo never replaces /dev/null), and its folder must exist and be
// writable. Two paths naming the same file are refused, since the second output
// would replace the first. Run before the work, so that a bad path costs nothing;
// WriteFilesAtomic checks again.
Result<std::vector<std::filesystem::path>> ResolveOutputs(std::span<const std::filesystem::path> paths);

struct OutputFile {
  std::filesystem::path path;
  std::string_view data;
};

// Writes all files or none:
//   1. every folder involved is locked (flock on the folder itself: an advisory
//      lock that only other g16 runs take; it serializes runs writing into the
//      same folder, so two runs cannot interleave their renames);
//   2. each file is written under a fresh temporary name in its target's folder
//      and fsync'ed; any failure (a full disk, say) removes every temporary file
//      and leaves the old files untouched;
//   3. only then are the temporary files renamed over the targets, each a
//      rename(2) within one folder; should a later rename fail, the files already
//      renamed are put back from hard-linked copies of the old ones;
//   4. the folders are fsync'ed, so the new names survive a crash.
// A replaced file keeps its permission bits; a new one gets 0644 less the umask.
// What is not covered: a kill or power loss between the renames of step 3 (a
// few microseconds) can leave the new version of some files beside the old
// version of others.
Status WriteFilesAtomic(std::span<const OutputFile> files);

}  // namespace g16::prover
