#!/usr/bin/env python3
"""Independent decoder of the vault file and of CVBLB01 blob files (tests only).

Written from the format description alone, with python3-cryptography, so that the C++
writer is checked against a second implementation.

  vault-decrypt VAULT KEYHEX OUT       every entry, decrypted, as a JSON object in OUT
  vault-add-legacy VAULT KEYHEX NAME SECRET   adds an entry with empty associated data
  blob-decrypt BLOB KEYHEX OUT         the plaintext of a blob file into OUT
"""
import base64
import json
import os
import struct
import sys

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

ENTRY_LABEL = b"corvane-vault-v1:"
BLOB_MAGIC = b"CVBLB01\x00"


def vault_decrypt(path, key, out):
    with open(path, "r", encoding="utf-8") as f:
        doc = json.load(f)
    result = {}
    for name, text in doc.items():
        raw = base64.b64decode(text, validate=True)
        nonce, sealed = raw[:12], raw[12:]
        result[name] = AESGCM(key).decrypt(nonce, sealed, ENTRY_LABEL + name.encode()).decode()
    with open(out, "w", encoding="utf-8") as f:
        json.dump(result, f)


def vault_add_legacy(path, key, name, secret):
    doc = {}
    if os.path.exists(path) and os.path.getsize(path) > 0:
        with open(path, "r", encoding="utf-8") as f:
            doc = json.load(f)
    nonce = os.urandom(12)
    sealed = AESGCM(key).encrypt(nonce, secret.encode(), b"")
    doc[name] = base64.b64encode(nonce + sealed).decode()
    with open(path, "w", encoding="utf-8") as f:
        json.dump(doc, f, indent=2)


def blob_decrypt(path, key, out):
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != BLOB_MAGIC:
        raise SystemExit("bad magic")
    header_random = data[8:40]
    pos, index, plain = 40, 0, bytearray()
    while True:
        length, flag = struct.unpack_from("<IB", data, pos)
        nonce = data[pos + 5:pos + 17]
        sealed = data[pos + 17:pos + 17 + length]
        if len(sealed) != length:
            raise SystemExit("truncated")
        aad = header_random + struct.pack("<QB", index, 1 if flag else 0)
        plain += AESGCM(key).decrypt(nonce, sealed, aad)
        pos += 17 + length
        index += 1
        if flag:
            break
    with open(out, "wb") as f:
        f.write(plain)


def main(argv):
    command, path, key = argv[1], argv[2], bytes.fromhex(argv[3])
    if command == "vault-decrypt":
        vault_decrypt(path, key, argv[4])
    elif command == "vault-add-legacy":
        vault_add_legacy(path, key, argv[4], argv[5])
    elif command == "blob-decrypt":
        blob_decrypt(path, key, argv[4])
    else:
        raise SystemExit("unknown command " + command)


if __name__ == "__main__":
    main(sys.argv)
