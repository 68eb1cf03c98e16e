// The three ML-KEM-768 calls the cryptography uses, whichever backend is
// built: liboqs itself, or the portable reference code behind our adapter
// (src/kem/pqclean_oqs_adapter.c), which exports the same names.
//
// With the portable code, also encapsulation and decapsulation with a key
// prepared once (src/kem/mlkem768_prepared.c): the same results as the plain
// calls, without unpacking the key and expanding its matrix every time.
#pragma once

#if defined(YALM_HAVE_LIBOQS)
#include <oqs/oqs.h>
#else
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum { OQS_ERROR = -1, OQS_SUCCESS = 0 } OQS_STATUS;

OQS_STATUS OQS_KEM_ml_kem_768_keypair(uint8_t* public_key, uint8_t* secret_key);
OQS_STATUS OQS_KEM_ml_kem_768_encaps(uint8_t* ciphertext, uint8_t* shared_secret,
                                     const uint8_t* public_key);
OQS_STATUS OQS_KEM_ml_kem_768_decaps(uint8_t* shared_secret, const uint8_t* ciphertext,
                                     const uint8_t* secret_key);

// A public key prepared for encapsulation, and a secret key prepared for
// decapsulation. Made by *_new from the packed key (NULL when out of
// memory), released by *_free (a secret key is wiped first). Read-only once
// made, so one prepared key serves any number of threads at once. The
// functions return 0 on success.
typedef struct yalm_ml_kem_768_public yalm_ml_kem_768_public;
typedef struct yalm_ml_kem_768_secret yalm_ml_kem_768_secret;

yalm_ml_kem_768_public* yalm_ml_kem_768_public_new(const uint8_t* public_key);
void yalm_ml_kem_768_public_free(yalm_ml_kem_768_public* p);
int yalm_ml_kem_768_public_encaps(const yalm_ml_kem_768_public* p, uint8_t* ciphertext,
                                  uint8_t* shared_secret);

yalm_ml_kem_768_secret* yalm_ml_kem_768_secret_new(const uint8_t* secret_key);
void yalm_ml_kem_768_secret_free(yalm_ml_kem_768_secret* s);
int yalm_ml_kem_768_secret_decaps(const yalm_ml_kem_768_secret* s, uint8_t* shared_secret,
                                  const uint8_t* ciphertext);

// Encapsulation with the 32 bytes of randomness given (`coins`), prepared
// and plain: for tests that compare the two.
int yalm_ml_kem_768_public_encaps_derand(const yalm_ml_kem_768_public* p, uint8_t* ciphertext,
                                         uint8_t* shared_secret, const uint8_t* coins);
int yalm_ml_kem_768_encaps_derand(uint8_t* ciphertext, uint8_t* shared_secret,
                                  const uint8_t* public_key, const uint8_t* coins);

#ifdef __cplusplus
}
#endif
#endif
