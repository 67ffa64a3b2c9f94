'use strict';
// Median time of a proof through the addon, a key loaded once:
//   G16_NODE_ADDON=build/bindings/node/addon/g16.node node bindings/node/bench.js build/bench-cache/zkey-16 [N [THREADS]]
// (the folder g16-bench's prove_zkey/16 makes); compare with g16-bench's prove_loaded/16.
const fs = require('fs');
const path = require('path');
const { Key } = require('.');

async function main() {
  const folder = process.argv[2];
  const n = Number(process.argv[3] || 20);
  const threads = Number(process.argv[4] || 0);
  const key = await Key.load(path.join(folder, 'circuit.zkey'));
  const wtns = fs.readFileSync(path.join(folder, 'witness.wtns'));
  await key.prove(wtns, { threads }); // the workspace, touched once
  const times = [];
  const cpu = [];
  for (let i = 0; i < n; ++i) {
    const start = process.hrtime.bigint();
    const startCpu = process.cpuUsage();
    await key.prove(wtns, { threads });
    times.push(Number(process.hrtime.bigint() - start) / 1e6);
    const used = process.cpuUsage(startCpu);
    cpu.push((used.user + used.system) / 1e3);
  }
  const median = (v) => {
    v.sort((a, b) => a - b);
    return n % 2 ? v[(n - 1) / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  };
  console.log(`node prove/${Math.log2(key.domainSize)}/${threads}: median ${median(times).toFixed(2)} ms, ` +
    `process CPU ${median(cpu).toFixed(2)} ms, of ${n}`);
}
main();
