/* ML-KEM-768 encapsulation and decapsulation with a key prepared once.
 *
 * Every page of a file is sealed under its own encapsulation to the same
 * public key, and read back by decapsulating with the same secret key. Most
 * of the work of either is the same every time: unpacking the key and
 * expanding the public matrix A from its seed (decapsulation expands it
 * again for the re-encryption). Here that is done once per key and kept;
 * each operation then does only what depends on its ciphertext or its
 * randomness.
 *
 * Compiled inside the translation unit of the reference sources (see
 * cmake/MlKemBackend.cmake), so it composes their building blocks, the
 * static ones included, step for step as their crypto_kem_enc_derand,
 * crypto_kem_dec, indcpa_enc and indcpa_dec do: the same ciphertext and
 * shared secret for the same key and randomness, and the same shared secret
 * for every ciphertext, valid or not (implicit rejection with the same
 * constant-time compare and selection). */
#include <openssl/crypto.h>
#include <stdlib.h>
#include <string.h>

#include "yalm_kem_backend.h"

/* What encryption needs of a public key: the transposed matrix A, expanded
 * from the key's seed, and the vector t, unpacked; both in the NTT domain as
 * stored. */
typedef struct {
    polyvec at[KYBER_K];
    polyvec pkpv;
} yalm_expanded_public;

struct yalm_ml_kem_768_public {
    yalm_expanded_public ek;
    uint8_t hash[KYBER_SYMBYTES]; /* H(ek) */
};

struct yalm_ml_kem_768_secret {
    polyvec skpv;                      /* s, unpacked (NTT domain) */
    yalm_expanded_public ek;           /* the public key stored in the secret key */
    uint8_t hash[KYBER_SYMBYTES];      /* H(ek) as stored in the secret key */
    uint8_t z[KYBER_SYMBYTES];         /* the implicit-rejection seed */
};

static void expand_public(yalm_expanded_public *out, const uint8_t pk[KYBER_INDCPA_PUBLICKEYBYTES]) {
    uint8_t seed[KYBER_SYMBYTES];
    unpack_pk(&out->pkpv, seed, pk);
    gen_at(out->at, seed);
}

/* indcpa_enc with A and t taken from `ek` instead of from the packed key. */
static void encrypt_expanded(uint8_t c[KYBER_INDCPA_BYTES], const uint8_t m[KYBER_INDCPA_MSGBYTES],
                             const yalm_expanded_public *ek, const uint8_t coins[KYBER_SYMBYTES]) {
    unsigned int i;
    uint8_t nonce = 0;
    polyvec sp, ep, b;
    poly v, k, epp;

    PQCLEAN_MLKEM768_CLEAN_poly_frommsg(&k, m);

    for (i = 0; i < KYBER_K; i++) {
        PQCLEAN_MLKEM768_CLEAN_poly_getnoise_eta1(sp.vec + i, coins, nonce++);
    }
    for (i = 0; i < KYBER_K; i++) {
        PQCLEAN_MLKEM768_CLEAN_poly_getnoise_eta2(ep.vec + i, coins, nonce++);
    }
    PQCLEAN_MLKEM768_CLEAN_poly_getnoise_eta2(&epp, coins, nonce++);

    PQCLEAN_MLKEM768_CLEAN_polyvec_ntt(&sp);

    for (i = 0; i < KYBER_K; i++) {
        PQCLEAN_MLKEM768_CLEAN_polyvec_basemul_acc_montgomery(&b.vec[i], &ek->at[i], &sp);
    }
    PQCLEAN_MLKEM768_CLEAN_polyvec_basemul_acc_montgomery(&v, &ek->pkpv, &sp);

    PQCLEAN_MLKEM768_CLEAN_polyvec_invntt_tomont(&b);
    PQCLEAN_MLKEM768_CLEAN_poly_invntt_tomont(&v);

    PQCLEAN_MLKEM768_CLEAN_polyvec_add(&b, &b, &ep);
    PQCLEAN_MLKEM768_CLEAN_poly_add(&v, &v, &epp);
    PQCLEAN_MLKEM768_CLEAN_poly_add(&v, &v, &k);
    PQCLEAN_MLKEM768_CLEAN_polyvec_reduce(&b);
    PQCLEAN_MLKEM768_CLEAN_poly_reduce(&v);

    pack_ciphertext(c, &b, &v);

    OPENSSL_cleanse(&sp, sizeof(sp));
    OPENSSL_cleanse(&ep, sizeof(ep));
    OPENSSL_cleanse(&epp, sizeof(epp));
    OPENSSL_cleanse(&k, sizeof(k));
}

/* indcpa_dec with s taken unpacked. */
static void decrypt_unpacked(uint8_t m[KYBER_INDCPA_MSGBYTES], const uint8_t c[KYBER_INDCPA_BYTES],
                             const polyvec *skpv) {
    polyvec b;
    poly v, mp;

    unpack_ciphertext(&b, &v, c);

    PQCLEAN_MLKEM768_CLEAN_polyvec_ntt(&b);
    PQCLEAN_MLKEM768_CLEAN_polyvec_basemul_acc_montgomery(&mp, skpv, &b);
    PQCLEAN_MLKEM768_CLEAN_poly_invntt_tomont(&mp);

    PQCLEAN_MLKEM768_CLEAN_poly_sub(&mp, &v, &mp);
    PQCLEAN_MLKEM768_CLEAN_poly_reduce(&mp);

    PQCLEAN_MLKEM768_CLEAN_poly_tomsg(m, &mp);
    OPENSSL_cleanse(&mp, sizeof(mp));
}

yalm_ml_kem_768_public *yalm_ml_kem_768_public_new(const uint8_t *public_key) {
    yalm_ml_kem_768_public *p = malloc(sizeof(*p));
    if (p == NULL) {
        return NULL;
    }
    expand_public(&p->ek, public_key);
    hash_h(p->hash, public_key, KYBER_PUBLICKEYBYTES);
    return p;
}

void yalm_ml_kem_768_public_free(yalm_ml_kem_768_public *p) {
    free(p);
}

int yalm_ml_kem_768_public_encaps_derand(const yalm_ml_kem_768_public *p, uint8_t *ciphertext,
                                         uint8_t *shared_secret, const uint8_t *coins) {
    uint8_t buf[2 * KYBER_SYMBYTES]; /* m, H(ek) */
    uint8_t kr[2 * KYBER_SYMBYTES];  /* K, r */

    memcpy(buf, coins, KYBER_SYMBYTES);
    memcpy(buf + KYBER_SYMBYTES, p->hash, KYBER_SYMBYTES);
    hash_g(kr, buf, 2 * KYBER_SYMBYTES);

    encrypt_expanded(ciphertext, buf, &p->ek, kr + KYBER_SYMBYTES);

    memcpy(shared_secret, kr, KYBER_SYMBYTES);
    OPENSSL_cleanse(buf, sizeof(buf));
    OPENSSL_cleanse(kr, sizeof(kr));
    return 0;
}

int yalm_ml_kem_768_public_encaps(const yalm_ml_kem_768_public *p, uint8_t *ciphertext,
                                  uint8_t *shared_secret) {
    uint8_t coins[KYBER_SYMBYTES];
    int rc = -1;
    if (randombytes(coins, KYBER_SYMBYTES) == 0) {
        rc = yalm_ml_kem_768_public_encaps_derand(p, ciphertext, shared_secret, coins);
    }
    OPENSSL_cleanse(coins, sizeof(coins));
    return rc;
}

yalm_ml_kem_768_secret *yalm_ml_kem_768_secret_new(const uint8_t *secret_key) {
    yalm_ml_kem_768_secret *s = malloc(sizeof(*s));
    if (s == NULL) {
        return NULL;
    }
    unpack_sk(&s->skpv, secret_key);
    expand_public(&s->ek, secret_key + KYBER_INDCPA_SECRETKEYBYTES);
    memcpy(s->hash, secret_key + KYBER_SECRETKEYBYTES - 2 * KYBER_SYMBYTES, KYBER_SYMBYTES);
    memcpy(s->z, secret_key + KYBER_SECRETKEYBYTES - KYBER_SYMBYTES, KYBER_SYMBYTES);
    return s;
}

void yalm_ml_kem_768_secret_free(yalm_ml_kem_768_secret *s) {
    if (s == NULL) {
        return;
    }
    OPENSSL_cleanse(s, sizeof(*s));
    free(s);
}

int yalm_ml_kem_768_secret_decaps(const yalm_ml_kem_768_secret *s, uint8_t *shared_secret,
                                  const uint8_t *ciphertext) {
    int fail;
    uint8_t buf[2 * KYBER_SYMBYTES]; /* m', H(ek) */
    uint8_t kr[2 * KYBER_SYMBYTES];  /* K', r' */
    uint8_t cmp[KYBER_CIPHERTEXTBYTES];

    decrypt_unpacked(buf, ciphertext, &s->skpv);

    memcpy(buf + KYBER_SYMBYTES, s->hash, KYBER_SYMBYTES);
    hash_g(kr, buf, 2 * KYBER_SYMBYTES);

    encrypt_expanded(cmp, buf, &s->ek, kr + KYBER_SYMBYTES);

    fail = PQCLEAN_MLKEM768_CLEAN_verify(ciphertext, cmp, KYBER_CIPHERTEXTBYTES);

    /* The rejection key, replaced by K' when the re-encryption matches. */
    rkprf(shared_secret, s->z, ciphertext);
    PQCLEAN_MLKEM768_CLEAN_cmov(shared_secret, kr, KYBER_SYMBYTES, (uint8_t) (1 - fail));

    OPENSSL_cleanse(buf, sizeof(buf));
    OPENSSL_cleanse(kr, sizeof(kr));
    return 0;
}

int yalm_ml_kem_768_encaps_derand(uint8_t *ciphertext, uint8_t *shared_secret, const uint8_t *public_key,
                                  const uint8_t *coins) {
    return PQCLEAN_MLKEM768_CLEAN_crypto_kem_enc_derand(ciphertext, shared_secret, public_key, coins);
}
