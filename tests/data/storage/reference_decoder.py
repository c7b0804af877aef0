#!/usr/bin/env python3
"""Independent decoder of the vault file, CVBLB01 blob files and the CVVFS02 container
(tests only).

Written from the format description alone, with python3-cryptography, so that the C++
writer is checked against a second implementation.

  vault-decrypt VAULT KEYHEX OUT       every entry, decrypted, as a JSON object in OUT
  vault-add-legacy VAULT KEYHEX NAME SECRET   adds an entry with empty associated data
  blob-decrypt BLOB KEYHEX OUT         the plaintext of a blob file into OUT
  container-decrypt DB PASSWORD OUT    the plain SQLite database inside a container
"""
import base64
import json
import os
import struct
import sys

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

ENTRY_LABEL = b"corvane-vault-v1:"
BLOB_MAGIC = b"CVBLB01\x00"
CONTAINER_MAGIC = b"CVVFS02\x00"
PAGE_KEY_LABEL = b"corvane-desktop/cvvfs-page/1"
FRAME = 12 + 4096 + 2 + 16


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


def argon2id(password, salt, memory_kib, iterations, lanes):
    try:
        from cryptography.hazmat.primitives.kdf.argon2 import Argon2id
        return Argon2id(salt=salt, length=32, iterations=iterations, lanes=lanes,
                        memory_cost=memory_kib).derive(password)
    except ImportError:
        import argon2.low_level as low
        return low.hash_secret_raw(password, salt, time_cost=iterations,
                                   memory_cost=memory_kib, parallelism=lanes, hash_len=32,
                                   type=low.Type.ID, version=19)


def sha256(data):
    digest = hashes.Hash(hashes.SHA256())
    digest.update(data)
    return digest.finalize()


def container_decrypt(path, password, out):
    with open(path, "rb") as f:
        data = f.read()
    header = data[:128]
    if header[:8] != CONTAINER_MAGIC:
        raise SystemExit("bad magic")
    memory_kib, iterations, lanes = struct.unpack_from("<III", header, 8)
    salt, nonce, wrapped, file_id = header[20:52], header[52:64], header[64:112], header[112:128]
    kek = argon2id(password.encode(), salt, memory_kib, iterations, lanes)
    dek = AESGCM(kek).decrypt(nonce, wrapped, header[:52] + file_id)
    page_key = sha256(PAGE_KEY_LABEL + dek + file_id)
    if (len(data) - 128) % FRAME != 0:
        raise SystemExit("partial frame")
    plain = bytearray()
    for page in range((len(data) - 128) // FRAME):
        frame = data[128 + page * FRAME:128 + (page + 1) * FRAME]
        opened = AESGCM(page_key).decrypt(frame[:12], frame[12:],
                                          file_id + struct.pack("<Q", page))
        (valid,) = struct.unpack_from("<H", opened, 4096)
        plain += opened[:valid]
    with open(out, "wb") as f:
        f.write(plain)


def main(argv):
    if argv[1] == "container-decrypt":
        container_decrypt(argv[2], argv[3], argv[4])
        return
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
