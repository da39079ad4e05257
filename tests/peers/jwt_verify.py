#!/usr/bin/python3
"""Independent JWT verifier (PyJWT with cryptography).

Usage: jwt_verify.py ALG KEYFILE TOKENFILE

KEYFILE holds the HMAC secret (its bytes) or a PEM public key. TOKENFILE
holds one compact token per line. For each token one line is printed: the
decoded header and payload as JSON, {"header": ..., "payload": ...}, or
"INVALID <reason>". The exit status is 0 only when every token verified.
"""
import json
import sys

import jwt


def main():
    alg, key_file, token_file = sys.argv[1:4]
    with open(key_file, "rb") as f:
        key = f.read()
    if not alg.startswith("HS"):
        key = key.decode("ascii")
    ok = True
    with open(token_file, "r", encoding="ascii") as f:
        tokens = [line.strip() for line in f if line.strip()]
    for token in tokens:
        try:
            payload = jwt.decode(
                token,
                key,
                algorithms=[alg],
                options={
                    "verify_signature": True,
                    "verify_exp": False,
                    "verify_nbf": False,
                    "verify_iat": False,
                    "verify_aud": False,
                    "verify_iss": False,
                },
            )
            header = jwt.get_unverified_header(token)
            print(json.dumps({"header": header, "payload": payload}, sort_keys=True))
        except Exception as e:  # every failure is a verdict, not a crash
            ok = False
            print("INVALID %s: %s" % (type(e).__name__, e))
    sys.exit(0 if ok and tokens else 1)


if __name__ == "__main__":
    main()
