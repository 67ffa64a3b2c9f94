"""The Python module against keys `g16 setup` makes (the command named by $G16)."""
import json
import os
import subprocess
import threading

import pytest

import g16


def _setup(tmp, fmt, seed):
    out = tmp / fmt
    subprocess.run([os.environ["G16"], "setup", "--quiet", "--format", fmt, "--constraints", "64",
                    "--public", "2", "--seed", str(seed), str(out)], check=True, stderr=subprocess.DEVNULL)
    return out


@pytest.fixture(scope="session")
def keys(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("keys")
    return {"zkey": _setup(tmp, "zkey", 3), "json": _setup(tmp, "json", 4)}


def _vk(folder):
    return json.loads((folder / "verification_key.json").read_text())


@pytest.mark.parametrize("fmt,key,witness", [
    ("zkey", "circuit.zkey", "witness.wtns"),
    ("json", "proving_key.json", "witness.json"),
])
@pytest.mark.parametrize("from_bytes", [False, True])
def test_prove_and_verify(keys, fmt, key, witness, from_bytes):
    folder = keys[fmt]
    k = g16.Key((folder / key).read_bytes() if from_bytes else folder / key)
    assert k.format == ("zkey" if fmt == "zkey" else "legacy") and k.n_public == 2
    proof, public = k.prove((folder / witness).read_bytes())
    assert isinstance(proof, dict) and isinstance(public, list) and len(public) == 2
    assert g16.verify(_vk(folder), public, proof) is True
    # Another public signal: an invalid proof, not an error.
    other = list(public)
    other[0] = str(int(other[0]) + 1)
    assert g16.verify(_vk(folder), other, proof) is False


def test_zkey_proof_is_the_js_tools_form(keys):
    k = g16.Key(str(keys["zkey"] / "circuit.zkey"))
    proof, public = k.prove((keys["zkey"] / "witness.wtns").read_bytes())
    assert proof["protocol"] == "groth16" and proof["curve"] == "bn128"
    assert len(proof["pi_a"]) == 3 and len(proof["pi_b"]) == 3 and proof["pi_b"][2] == ["1", "0"]
    assert all(isinstance(s, str) for s in public)


def test_many_threads_on_one_key(keys):
    k = g16.Key(keys["zkey"] / "circuit.zkey")
    witness = (keys["zkey"] / "witness.wtns").read_bytes()
    vk = _vk(keys["zkey"])
    results = []

    def work():
        for _ in range(3):
            proof, public = k.prove(witness, threads=2)
            results.append(g16.verify(vk, public, proof))

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [True] * 12


@pytest.mark.parametrize("call,code,text", [
    (lambda f: g16.Key(f / "missing.zkey"), "G16_ERR_IO", "missing.zkey"),
    (lambda f: g16.Key((f / "witness.wtns").read_bytes()), "G16_ERR_KEY", "not a proving key"),
    (lambda f: g16.Key(f / "circuit.zkey").prove(b"[1, x]"), "G16_ERR_WITNESS", "witness buffer"),
    (lambda f: g16.Key(f / "circuit.zkey").prove(b'["1", "2"]'), "G16_ERR_MISMATCH", "do not fit together"),
    (lambda f: g16.Key(f / "circuit.zkey", threads=5000), "G16_ERR_ARGUMENT", "threads"),
    (lambda f: g16.verify({}, ["1", "2"], {}), "G16_ERR_VERIFY_INPUT", "verification key"),
])
def test_errors(keys, call, code, text):
    with pytest.raises(g16.Error) as info:
        call(keys["zkey"])
    assert info.value.code == code and text in str(info.value)
