'use strict';
// g16 for Node.js: groth16.prove / groth16.verify as snarkjs shapes them, on
// g16's native library; loads, proofs and checks run off the event loop.
const path = require('path');

const native = require(process.env.G16_NODE_ADDON || path.join(__dirname, 'build', 'g16.node'));

// A proving key (.zkey or legacy JSON) loaded once, for any number of proofs,
// also at once.
class Key {
  constructor(loaded) {
    this._k = loaded;
    this.format = loaded.format;
    this.nVars = loaded.nVars;
    this.nPublic = loaded.nPublic;
    this.domainSize = loaded.domainSize;
  }

  // From a path or the bytes of the file. `threads`: 0 for every core.
  static async load(pathOrBuffer, { threads = 0 } = {}) {
    return new Key(await native.loadKey(pathOrBuffer, threads));
  }

  // { proof, publicSignals } from a witness (.wtns bytes, or JSON array text as bytes).
  async prove(wtnsBuffer, { threads = 0 } = {}) {
    const texts = await native.proveWith(this._k, wtnsBuffer, threads);
    return { proof: JSON.parse(texts.proof), publicSignals: JSON.parse(texts.publicSignals) };
  }
}

async function prove(zkeyPathOrBuffer, wtnsBuffer, options) {
  const key = await Key.load(zkeyPathOrBuffer, options);
  return key.prove(wtnsBuffer, options);
}

const text = (v) => (typeof v === 'string' ? v : JSON.stringify(v));

// true or false, like groth16.verify; inputs that cannot be read or do not
// belong together reject (code G16_ERR_VERIFY_INPUT).
async function verify(vk, publicSignals, proof) {
  return native.verifyTexts(text(vk), text(publicSignals), text(proof));
}

module.exports = { Key, prove, verify, version: native.version };
