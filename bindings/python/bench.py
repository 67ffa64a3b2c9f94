"""Median time of a proof through the module, a key loaded once:
    PYTHONPATH=build/bindings/python /usr/bin/python3 bindings/python/bench.py build/bench-cache/zkey-16 [N [THREADS]]
(the folder g16-bench's prove_zkey/16 makes); compare with g16-bench's prove_loaded/16."""
import statistics
import sys
import time
from pathlib import Path

import g16

folder = Path(sys.argv[1])
n = int(sys.argv[2]) if len(sys.argv) > 2 else 20
threads = int(sys.argv[3]) if len(sys.argv) > 3 else 0
key = g16.Key(folder / "circuit.zkey")
witness = (folder / "witness.wtns").read_bytes()
key.prove(witness, threads)  # the workspace, touched once
times, cpu = [], []
for _ in range(n):
    start, start_cpu = time.perf_counter(), time.process_time()
    key.prove(witness, threads)
    times.append((time.perf_counter() - start) * 1e3)
    cpu.append((time.process_time() - start_cpu) * 1e3)
print(f"python prove/{key.domain_size.bit_length() - 1}/{threads}: median {statistics.median(times):.2f} ms, "
      f"process CPU {statistics.median(cpu):.2f} ms, of {n}")
