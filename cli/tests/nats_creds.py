#!/usr/bin/env python3
"""Decentralised NATS authentication for the queue tests, made from scratch:
nats_creds.py DIR writes

  DIR/auth.conf    the server's lines: the operator's JWT, a memory resolver
                   preloaded with the system account's JWT and account A's
                   (JetStream enabled)
  DIR/user.creds   a user of account A (its JWT and nkey seed, as nsc writes them)
  DIR/other.creds  a user of account B, which the operator signed but the
                   server does not know

An nkey is an ed25519 key written in base32 (no padding) after a prefix byte
naming its role, with a CRC-16/XMODEM of both at the end; a seed carries the
role in two prefix bytes. A JWT is base64url(header).base64url(claims).
base64url(ed25519 signature of the first two), signed by the issuer's nkey.
The signatures come from libsodium (a dependency of g16 already) through ctypes.
"""
import base64
import binascii
import ctypes
import ctypes.util
import hashlib
import json
import os
import sys
import time

_sodium = ctypes.CDLL(ctypes.util.find_library("sodium") or "libsodium.so.23")
if _sodium.sodium_init() < 0:
    sys.exit("libsodium did not start")

# The role prefixes of nkeys: a letter's index in the base32 alphabet, shifted
# left 3 bits, so that the encoded key begins with that letter.
PREFIX_SEED = 18 << 3  # S
PREFIX_OPERATOR = 14 << 3  # O
PREFIX_ACCOUNT = 0  # A
PREFIX_USER = 20 << 3  # U


def b32(data):
    return base64.b32encode(data).decode().rstrip("=")


def b64url(data):
    return base64.urlsafe_b64encode(data).decode().rstrip("=")


def with_crc(raw):
    return raw + binascii.crc_hqx(raw, 0).to_bytes(2, "little")


class NKey:
    def __init__(self, prefix):
        self.prefix = prefix
        self.seed = os.urandom(32)
        pk = ctypes.create_string_buffer(32)
        self.sk = ctypes.create_string_buffer(64)
        _sodium.crypto_sign_seed_keypair(pk, self.sk, self.seed)
        self.public = pk.raw

    def public_key(self):
        return b32(with_crc(bytes([self.prefix]) + self.public))

    def seed_text(self):
        return b32(with_crc(bytes([PREFIX_SEED | (self.prefix >> 5), (self.prefix & 31) << 3]) + self.seed))

    def sign(self, data):
        sig = ctypes.create_string_buffer(64)
        _sodium.crypto_sign_detached(sig, None, data, ctypes.c_ulonglong(len(data)), self.sk)
        return sig.raw


def jwt(issuer, subject, name, nats):
    claims = {"jti": "", "iat": int(time.time()), "iss": issuer.public_key(), "name": name,
              "sub": subject.public_key(), "nats": nats}
    # The id is the hash of the claims without it, as the JWT library makes it.
    claims["jti"] = b32(hashlib.sha256(json.dumps(claims, separators=(",", ":")).encode()).digest())
    head = b64url(json.dumps({"typ": "JWT", "alg": "ed25519-nkey"}, separators=(",", ":")).encode())
    body = b64url(json.dumps(claims, separators=(",", ":")).encode())
    signing_input = (head + "." + body).encode()
    return head + "." + body + "." + b64url(issuer.sign(signing_input))


UNLIMITED = {"subs": -1, "data": -1, "payload": -1, "imports": -1, "exports": -1, "wildcards": True,
             "conn": -1, "leaf": -1}
# JetStream is on for an account whose storage limits are not 0.
JETSTREAM = {"mem_storage": -1, "disk_storage": -1, "streams": -1, "consumer": -1}


def account(operator, name, jetstream=True):
    key = NKey(PREFIX_ACCOUNT)
    limits = dict(UNLIMITED, **(JETSTREAM if jetstream else {}))
    return key, jwt(operator, key, name, {"limits": limits, "type": "account", "version": 2})


def creds(acct, name):
    user = NKey(PREFIX_USER)
    token = jwt(acct, user, name, {"pub": {}, "sub": {}, "subs": -1, "data": -1, "payload": -1,
                                   "type": "user", "version": 2})
    return ("-----BEGIN NATS USER JWT-----\n" + token + "\n------END NATS USER JWT------\n\n"
            "************************* IMPORTANT *************************\n"
            "NKEY Seed printed below can be used to sign and prove identity.\n"
            "NKEYs are sensitive and should be treated as secrets.\n\n"
            "-----BEGIN USER NKEY SEED-----\n" + user.seed_text() + "\n------END USER NKEY SEED------\n\n"
            "*************************************************************\n")


def write(path, text):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write(text)


def main():
    out = sys.argv[1]
    operator = NKey(PREFIX_OPERATOR)
    op_jwt = jwt(operator, operator, "g16test", {"type": "operator", "version": 2})
    # JetStream in operator mode needs the server's own account for its internal subjects.
    sys_key, sys_jwt = account(operator, "SYS", jetstream=False)
    a, a_jwt = account(operator, "A")
    b, _ = account(operator, "B")
    write(os.path.join(out, "auth.conf"),
          "operator: " + op_jwt + "\nsystem_account: " + sys_key.public_key() + "\nresolver: MEMORY\n"
          "resolver_preload: {\n  " + sys_key.public_key() + ": " + sys_jwt + "\n  " + a.public_key() + ": " +
          a_jwt + "\n}\n")
    write(os.path.join(out, "user.creds"), creds(a, "prover"))
    write(os.path.join(out, "other.creds"), creds(b, "stranger"))


if __name__ == "__main__":
    main()
