// The ML-DSA-65 calls the signing header uses, whichever backend is built:
// liboqs itself, or the portable reference code behind our adapter
// (src/sig/pqclean_oqs_adapter.c), which exports the same names.
#pragma once

#include "yalm_kem_backend.h"  // liboqs, or OQS_STATUS for the adapters

#if !defined(YALM_HAVE_LIBOQS)
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

OQS_STATUS OQS_SIG_ml_dsa_65_keypair(uint8_t* public_key, uint8_t* secret_key);
OQS_STATUS OQS_SIG_ml_dsa_65_sign(uint8_t* signature, size_t* signature_len, const uint8_t* message,
                                  size_t message_len, const uint8_t* secret_key);
OQS_STATUS OQS_SIG_ml_dsa_65_verify(const uint8_t* message, size_t message_len,
                                    const uint8_t* signature, size_t signature_len,
                                    const uint8_t* public_key);
// The same with a FIPS 204 context string of at most 255 bytes.
OQS_STATUS OQS_SIG_ml_dsa_65_sign_with_ctx_str(uint8_t* signature, size_t* signature_len, const uint8_t* message,
                                               size_t message_len, const uint8_t* ctx, size_t ctx_len,
                                               const uint8_t* secret_key);
OQS_STATUS OQS_SIG_ml_dsa_65_verify_with_ctx_str(const uint8_t* message, size_t message_len,
                                                 const uint8_t* signature, size_t signature_len,
                                                 const uint8_t* ctx, size_t ctx_len, const uint8_t* public_key);

#ifdef __cplusplus
}
#endif
#endif
