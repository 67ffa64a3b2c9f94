#pragma once
// Idle OpenMP workers should sleep, not spin: a spinning worker holds a core
// that another process, or another of the proof's own threads on a busy
// machine, needs, and a proof under contention then runs several times slower
// than with sleeping workers; on a quiet machine waking a sleeper costs
// microseconds per parallel region. The runtime reads OMP_WAIT_POLICY once, in
// its constructor before main, so the only way to change its default from
// inside is to set the variable and start the program again. An
// OMP_WAIT_POLICY the user set is left as it is.

namespace g16::cli {

// For the commands that run OpenMP teams (not `prove` of a .zkey, which runs
// none): sets OMP_WAIT_POLICY=PASSIVE where unset and re-executes the program (returns only when nothing was done or the
// re-execution failed).
void DefaultToSleepingWorkers(int argc, char** argv);

}  // namespace g16::cli
