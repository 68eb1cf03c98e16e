// The three ML-KEM-768 calls the cryptography uses, whichever backend is
// built: liboqs itself, or the portable reference code behind our adapter
// (src/kem/pqclean_oqs_adapter.c), which exports the same names.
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

#ifdef __cplusplus
}
#endif
#endif
