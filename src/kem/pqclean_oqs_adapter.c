/* Exposes the portable ML-KEM-768 implementation under the liboqs names the
 * cryptography header calls, so both backends link the same way. */
#include "yalm_kem_backend.h"

#include "api.h"

OQS_STATUS OQS_KEM_ml_kem_768_keypair(uint8_t* public_key, uint8_t* secret_key) {
    return PQCLEAN_MLKEM768_CLEAN_crypto_kem_keypair(public_key, secret_key) == 0 ? OQS_SUCCESS
                                                                                    : OQS_ERROR;
}

OQS_STATUS OQS_KEM_ml_kem_768_encaps(uint8_t* ciphertext, uint8_t* shared_secret,
                                     const uint8_t* public_key) {
    return PQCLEAN_MLKEM768_CLEAN_crypto_kem_enc(ciphertext, shared_secret, public_key) == 0
               ? OQS_SUCCESS
               : OQS_ERROR;
}

OQS_STATUS OQS_KEM_ml_kem_768_decaps(uint8_t* shared_secret, const uint8_t* ciphertext,
                                     const uint8_t* secret_key) {
    return PQCLEAN_MLKEM768_CLEAN_crypto_kem_dec(shared_secret, ciphertext, secret_key) == 0
               ? OQS_SUCCESS
               : OQS_ERROR;
}
