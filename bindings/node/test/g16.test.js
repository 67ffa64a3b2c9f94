'use strict';
// The Node.js binding against keys `g16 setup` makes (the command named by
// $G16, else the source tree's build); the snarkjs case runs where snarkjs is
// installed (bindings/node's devDependencies) and is skipped otherwise.
const { test, before, after } = require('node:test');
const assert = require('node:assert');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const g16 = require('..');

const g16Command = process.env.G16 || path.join(__dirname, '..', '..', '..', 'build', 'cli', 'g16');
let tmp, zkey, legacy;
const read = (dir, name) => fs.readFileSync(path.join(dir, name));
const vkOf = (dir) => JSON.parse(read(dir, 'verification_key.json'));

function setup(format, seed) {
  const dir = path.join(tmp, format);
  execFileSync(g16Command, ['setup', '--quiet', '--format', format, '--constraints', '64', '--public', '2',
    '--seed', String(seed), dir], { stdio: ['ignore', 'ignore', 'ignore'] });
  return dir;
}

before(() => {
  tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'g16-node-'));
  zkey = setup('zkey', 5);
  legacy = setup('json', 6);
});
after(() => fs.rmSync(tmp, { recursive: true, force: true }));

test('prove from a path and from a buffer, shaped as groth16.prove, and verify', async () => {
  for (const source of [path.join(zkey, 'circuit.zkey'), read(zkey, 'circuit.zkey')]) {
    const { proof, publicSignals } = await g16.prove(source, read(zkey, 'witness.wtns'));
    assert.deepStrictEqual(Object.keys(proof), ['pi_a', 'pi_b', 'pi_c', 'protocol', 'curve']);
    assert.strictEqual(proof.protocol, 'groth16');
    assert.strictEqual(proof.curve, 'bn128');
    assert.strictEqual(proof.pi_a.length, 3);
    assert.deepStrictEqual(proof.pi_b[2], ['1', '0']);
    assert.strictEqual(publicSignals.length, 2);
    assert.ok(publicSignals.every((s) => typeof s === 'string'));
    assert.strictEqual(await g16.verify(vkOf(zkey), publicSignals, proof), true);
    const other = [String(BigInt(publicSignals[0]) + 1n), publicSignals[1]];
    assert.strictEqual(await g16.verify(vkOf(zkey), other, proof), false);
  }
});

test('a key keeps its load for many proofs at once; a legacy key too', async () => {
  const key = await g16.Key.load(path.join(zkey, 'circuit.zkey'));
  assert.strictEqual(key.format, 'zkey');
  assert.strictEqual(key.nPublic, 2);
  const wtns = read(zkey, 'witness.wtns');
  const results = await Promise.all(Array.from({ length: 6 }, () => key.prove(wtns, { threads: 2 })));
  for (const r of results) assert.strictEqual(await g16.verify(vkOf(zkey), r.publicSignals, r.proof), true);

  const lkey = await g16.Key.load(path.join(legacy, 'proving_key.json'));
  assert.strictEqual(lkey.format, 'legacy');
  const r = await lkey.prove(read(legacy, 'witness.json'));
  assert.strictEqual(r.proof.protocol, 'groth');
  assert.strictEqual(await g16.verify(vkOf(legacy), r.publicSignals, r.proof), true);
});

test('a proof is made off the event loop', async () => {
  const key = await g16.Key.load(path.join(zkey, 'circuit.zkey'));
  let settled = false;
  const pending = key.prove(read(zkey, 'witness.wtns')).then(() => { settled = true; });
  // A proof made on the loop would have settled within these microtask turns.
  for (let i = 0; i < 10; ++i) await Promise.resolve();
  assert.strictEqual(settled, false);
  await pending;
  assert.strictEqual(settled, true);
});

test('errors reject with the status as code', async () => {
  const wtns = read(zkey, 'witness.wtns');
  const key = await g16.Key.load(path.join(zkey, 'circuit.zkey'));
  const cases = [
    [() => g16.Key.load(path.join(tmp, 'missing.zkey')), 'G16_ERR_IO', /missing\.zkey/],
    [() => g16.Key.load(wtns), 'G16_ERR_KEY', /not a proving key/],
    [() => key.prove(Buffer.from('[1, x]')), 'G16_ERR_WITNESS', /witness buffer/],
    [() => key.prove(Buffer.from('["1", "2"]')), 'G16_ERR_MISMATCH', /do not fit together/],
    [() => key.prove(wtns, { threads: -1 }), 'G16_ERR_ARGUMENT', /threads/],
    [() => g16.verify({}, ['1', '2'], {}), 'G16_ERR_VERIFY_INPUT', /verification key/],
  ];
  for (const [call, code, message] of cases) await assert.rejects(call, (e) => e.code === code && message.test(e.message));
  await assert.rejects(() => g16.Key.load(42), TypeError);
});

let snarkjs = null;
try {
  snarkjs = require('snarkjs');
} catch {
  // Not installed: the case below is skipped.
}

test('snarkjs accepts the proof, and g16 snarkjs\'s', { skip: snarkjs === null && 'snarkjs is not installed' }, async () => {
  const zkeyPath = path.join(zkey, 'circuit.zkey');
  const { proof, publicSignals } = await g16.prove(zkeyPath, read(zkey, 'witness.wtns'));
  assert.strictEqual(await snarkjs.groth16.verify(vkOf(zkey), publicSignals, proof), true);
  const theirs = await snarkjs.groth16.prove(zkeyPath, path.join(zkey, 'witness.wtns'));
  assert.deepStrictEqual(theirs.publicSignals, publicSignals);
  assert.deepStrictEqual(Object.keys(theirs.proof), Object.keys(proof));
  assert.strictEqual(await g16.verify(vkOf(zkey), theirs.publicSignals, theirs.proof), true);
  if (globalThis.curve_bn128) await globalThis.curve_bn128.terminate();
});
