// Runs verifier contracts in an in-process EVM: node check.mjs CASES.json
// CASES.json: [{"name", "contract": our .sol, "reference": the JS tool's .sol or null,
//   "proofs": [calldata files]}]. Prints one line per contract with its gas and
// exits 1 on the first check that fails.
import { readFileSync } from 'node:fs';
import { EVM } from '@ethereumjs/evm';
import { hexToBytes, bytesToHex } from '@ethereumjs/util';
import solc from 'solc';

const Q = 0x30644e72e131a029b85045b68181585d97816a916871ca8d3c208c16d87cfd47n;
const R = 0x30644e72e131a029b85045b68181585d2833e84879b9709143e1f593f0000001n;
const GAS = 10_000_000n;

let failures = 0;
const fail = (what) => { console.log(`FAIL: ${what}`); failures++; };

// Both contracts with the same compiler settings; an error fails the run.
function compile(path, optimize) {
  const input = {
    language: 'Solidity',
    sources: { 'v.sol': { content: readFileSync(path, 'utf8') } },
    settings: { optimizer: { enabled: optimize, runs: 200 },
      outputSelection: { '*': { Groth16Verifier: ['evm.bytecode.object', 'evm.methodIdentifiers'] } } },
  };
  const out = JSON.parse(solc.compile(JSON.stringify(input)));
  const errors = (out.errors || []).filter((e) => e.severity === 'error');
  if (errors.length) throw new Error(`${path}: ${errors.map((e) => e.formattedMessage).join('\n')}`);
  const c = out.contracts['v.sol'].Groth16Verifier;
  const [signature, selector] = Object.entries(c.evm.methodIdentifiers)[0];
  return { code: c.evm.bytecode.object, signature, selector };
}

async function deploy(evm, compiled) {
  const r = await evm.runCall({ data: hexToBytes('0x' + compiled.code), gasLimit: GAS });
  if (r.execResult.exceptionError) throw new Error(`deploy: ${r.execResult.exceptionError.error}`);
  return { ...compiled, address: r.createdAddress };
}

const word = (v) => v.toString(16).padStart(64, '0');
// The words of verifyProof's arguments in ABI order: all static, so no offsets.
const flat = (args) => args.flat(2).map((h) => BigInt(h));

// { ok, gas, reverted } of one call, made as a transaction would make it: every
// call starts with the precompiles and the callee warm (EIP-2929) and nothing
// else, so no call is charged for what an earlier one touched.
async function call(evm, c, words) {
  evm.journal.cleanJournal();
  for (const a of evm.precompiles.keys()) evm.journal.addAlwaysWarmAddress(a);
  evm.journal.addAlwaysWarmAddress(c.address.toString());
  const data = hexToBytes('0x' + c.selector + words.map(word).join(''));
  const r = await evm.runCall({ to: c.address, data, gasLimit: GAS });
  const e = r.execResult;
  if (e.exceptionError) return { ok: false, gas: e.executionGasUsed, reverted: true };
  return { ok: BigInt(bytesToHex(e.returnValue)) === 1n, gas: e.executionGasUsed, reverted: false };
}

// The proof's variations that must be refused, each with what it shows.
function tampered(args) {
  const [a, b, c, pub] = args.map((x) => JSON.parse(JSON.stringify(x)));
  const out = [];
  const at = (what, f) => { const w = flat([a, b, c, pub]); f(w); out.push([what, w]); };
  const n = pub.length;
  at('A and C swapped', (w) => { [w[0], w[1], w[6], w[7]] = [w[6], w[7], w[0], w[1]]; });
  at('A negated', (w) => { w[1] = Q - w[1]; });
  at('B coordinates swapped', (w) => { [w[2], w[3]] = [w[3], w[2]]; });
  at('A.x + 1 (off the curve)', (w) => { w[0] += 1n; });
  at('A.y + q', (w) => { w[1] += Q; });
  at('B.x imaginary + q', (w) => { w[2] += Q; });
  at('B.y real + q', (w) => { w[5] += Q; });
  at('C.x + q', (w) => { w[6] += Q; });
  at('C.y + q', (w) => { w[7] += Q; });
  for (let i = 0; i < n; i++) {
    at(`signal ${i} + 1`, (w) => { w[8 + i] = (w[8 + i] + 1n) % R; });
    at(`signal ${i} + r`, (w) => { w[8 + i] += R; });
  }
  return out;
}

const cases = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const evm = await EVM.create();
for (const k of cases) {
  for (const optimize of [true, false]) {
    const ours = await deploy(evm, compile(k.contract, optimize));
    const ref = k.reference ? await deploy(evm, compile(k.reference, optimize)) : null;
    if (ref && ref.signature !== ours.signature) fail(`${k.name}: ${ours.signature} is not ${ref.signature}`);
    let worst = 0n, worstRef = 0n;
    for (const p of k.proofs) {
      const args = JSON.parse('[' + readFileSync(p, 'utf8') + ']');
      const mine = await call(evm, ours, flat(args));
      if (!mine.ok) fail(`${k.name}: ${p} refused`);
      if (mine.gas > worst) worst = mine.gas;
      if (ref) {
        const theirs = await call(evm, ref, flat(args));
        if (!theirs.ok) fail(`${k.name}: the JS tool's contract refuses ${p}`);
        if (mine.gas > theirs.gas) fail(`${k.name}: ${p} costs ${mine.gas} gas, the JS tool's contract ${theirs.gas}`);
        if (theirs.gas > worstRef) worstRef = theirs.gas;
      }
      for (const [what, words] of tampered(args)) {
        const t = await call(evm, ours, words);
        if (t.ok) fail(`${k.name}: ${p} with ${what} accepted`);
        if (t.reverted) fail(`${k.name}: ${p} with ${what} reverted instead of returning false`);
      }
    }
    console.log(`${k.name} (optimizer ${optimize ? 'on' : 'off'}): ${k.proofs.length} proofs, ` +
      `${worst} gas per verification` + (ref ? `, the JS tool's contract ${worstRef}` : ''));
  }
}
process.exit(failures ? 1 : 0);
