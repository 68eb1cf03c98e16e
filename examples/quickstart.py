"""Quick start: create an ML-KEM-768 key pair and a key ID."""

import time

import yalm

t0 = time.perf_counter()
public_key, secret_key = yalm.keygen()
key_id = yalm.generate_key_id()
elapsed = time.perf_counter() - t0

print(yalm.__doc__)
print(f"public key: {len(public_key)} bytes (expected {yalm.ML_KEM_768_PK_LEN})")
print(f"secret key: {len(secret_key)} bytes (expected {yalm.ML_KEM_768_SK_LEN})")
print(f"key ID:     {len(key_id)} bytes ({key_id.hex()})")
print(f"generated in {elapsed * 1000:.2f} ms")
