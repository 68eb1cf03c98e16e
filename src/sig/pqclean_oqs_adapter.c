/* Exposes the portable ML-DSA-65 implementation under the liboqs names the
 * signing header calls, so both backends link the same way. Signing is pure
 * ML-DSA with the empty context string, hedged with fresh randomness, as
 * liboqs does it. */
#include "yalm_sig_backend.h"

#include "api.h"

/* Each function makes one PQClean call and maps its int result to a status: 0 becomes OQS_SUCCESS,
   anything else OQS_ERROR. Nothing is kept between calls, and the caller owns the buffers. The
   plain pair fixes the context string, the _with_ctx_str pair takes it from the caller, and a
   signature verifies only under the context it was made with. */
OQS_STATUS OQS_SIG_ml_dsa_65_keypair(uint8_t* public_key, uint8_t* secret_key) {
    return PQCLEAN_MLDSA65_CLEAN_crypto_sign_keypair(public_key, secret_key) == 0 ? OQS_SUCCESS
                                                                                 : OQS_ERROR;
}

OQS_STATUS OQS_SIG_ml_dsa_65_sign(uint8_t* signature, size_t* signature_len, const uint8_t* message,
                                  size_t message_len, const uint8_t* secret_key) {
    /* NULL with length 0 is the empty context, so this signature also verifies through the
       _with_ctx_str variant given ctx_len 0. */
    return PQCLEAN_MLDSA65_CLEAN_crypto_sign_signature_ctx(signature, signature_len, message,
                                                           message_len, NULL, 0, secret_key) == 0
               ? OQS_SUCCESS
               : OQS_ERROR;
}

OQS_STATUS OQS_SIG_ml_dsa_65_verify(const uint8_t* message, size_t message_len,
                                    const uint8_t* signature, size_t signature_len,
                                    const uint8_t* public_key) {
    /* The signature pair goes first here but second in the liboqs order. Both pairs have the same
       types, so swapping them would still compile and valid signatures would fail. */
    return PQCLEAN_MLDSA65_CLEAN_crypto_sign_verify_ctx(signature, signature_len, message,
                                                        message_len, NULL, 0, public_key) == 0
               ? OQS_SUCCESS
               : OQS_ERROR;
}

OQS_STATUS OQS_SIG_ml_dsa_65_sign_with_ctx_str(uint8_t* signature, size_t* signature_len, const uint8_t* message,
                                               size_t message_len, const uint8_t* ctx, size_t ctx_len,
                                               const uint8_t* secret_key) {
    /* ML-DSA stores the context length in one byte, so a ctx_len of 256 or more gives OQS_ERROR. */
    return PQCLEAN_MLDSA65_CLEAN_crypto_sign_signature_ctx(signature, signature_len, message,
                                                           message_len, ctx, ctx_len, secret_key) == 0
               ? OQS_SUCCESS
               : OQS_ERROR;
}

OQS_STATUS OQS_SIG_ml_dsa_65_verify_with_ctx_str(const uint8_t* message, size_t message_len,
                                                 const uint8_t* signature, size_t signature_len,
                                                 const uint8_t* ctx, size_t ctx_len, const uint8_t* public_key) {
    /* A wrong context and an altered message both return OQS_ERROR, so callers cannot tell them
       apart. */
    return PQCLEAN_MLDSA65_CLEAN_crypto_sign_verify_ctx(signature, signature_len, message,
                                                        message_len, ctx, ctx_len, public_key) == 0
               ? OQS_SUCCESS
               : OQS_ERROR;
}
