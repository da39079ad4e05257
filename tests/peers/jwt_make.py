#!/usr/bin/python3
"""Independent JWT maker (PyJWT with cryptography).

Usage: jwt_make.py PAYLOADJSON ALG=KEYFILE [ALG=KEYFILE ...]

KEYFILE holds the HMAC secret (its bytes) or a PEM private key. Prints one
compact token per ALG=KEYFILE argument, in order, signed over the payload.
"""
import json
import sys

import jwt


def main():
    payload = json.loads(sys.argv[1])
    for arg in sys.argv[2:]:
        alg, key_file = arg.split("=", 1)
        with open(key_file, "rb") as f:
            key = f.read()
        if not alg.startswith("HS"):
            key = key.decode("ascii")
        print(jwt.encode(payload, key, algorithm=alg, headers={"kid": "peer"}))


if __name__ == "__main__":
    main()
