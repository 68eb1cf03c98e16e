// yalm_bench_limit: what the cryptography alone costs for a table, so that
// the write and read times of yalm can be put in proportion.
//
// AES-256-GCM: `slots` messages of `slot_bytes` bytes (an 11-character value
// zero-padded to its slot, as the writer stores it), each with its own 12-byte
// IV and 16-byte tag, through the same page cipher the writer and reader use
// (one context per thread, key schedule set once): in batches of one page's
// slots, as the writer and reader call it ("encrypt_s", "decrypt_s"), and one
// message at a time ("encrypt_one_s", "decrypt_one_s"); then the same
// messages decrypted and verified. Measured on each thread count asked for,
// best of `repeat` runs. `--slot-bytes` takes a list (16,256): one result per
// width, under "widths" (the first width's also at the top level).
// ML-KEM-768: encapsulation and decapsulation per operation with keys
// prepared once, as the writer and reader call them ("encaps_us",
// "decaps_us"), beside the standard functions that take the packed key at
// every call ("encaps_standard_us", "decaps_standard_us") and the cost of
// preparing each key once.
//
// Prints one JSON object on standard output.
//
// Usage: yalm_bench_limit [--slots N] [--slot-bytes 16,256] [--threads 1,2]
//                         [--kem-ops N] [--repeat N]

#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "yalm_crypto.h"

namespace {

using Clock = std::chrono::steady_clock;

// Distinct plaintext slots cycled through; the cost of GCM does not depend on
// the bytes, only on their number. Also the messages of one batch: a page.
constexpr size_t kDistinctSlots = 4096;
constexpr size_t kValueChars = 11;

struct Options {
    size_t slots = 1000000;
    std::vector<size_t> slot_bytes = {16, 256};
    std::vector<unsigned> threads = {1, 2};
    size_t kem_ops = 200;
    unsigned repeat = 3;
};

[[noreturn]] void usage(const char* why) {
    std::fprintf(stderr,
                 "yalm_bench_limit: %s\nusage: yalm_bench_limit [--slots N] [--slot-bytes 16,256] "
                 "[--threads 1,2] [--kem-ops N] [--repeat N]\n",
                 why);
    std::exit(2);
}

size_t parse_count(const char* text, bool allow_zero) {
    char* end = nullptr;
    unsigned long long v = std::strtoull(text, &end, 10);
    if (end == text || *end != '\0' || (!allow_zero && v == 0)) usage("bad number");
    return static_cast<size_t>(v);
}

std::vector<size_t> parse_list(const char* text, bool allow_zero) {
    std::vector<size_t> out;
    std::stringstream list(text);
    std::string item;
    while (std::getline(list, item, ',')) out.push_back(parse_count(item.c_str(), allow_zero));
    if (out.empty()) usage("empty list");
    return out;
}

Options parse_options(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (i + 1 >= argc) usage(("missing value after " + arg).c_str());
        const char* value = argv[++i];
        if (arg == "--slots") {
            o.slots = parse_count(value, false);
        } else if (arg == "--slot-bytes") {
            o.slot_bytes = parse_list(value, true);
        } else if (arg == "--kem-ops") {
            o.kem_ops = parse_count(value, false);
        } else if (arg == "--repeat") {
            o.repeat = static_cast<unsigned>(parse_count(value, false));
        } else if (arg == "--threads") {
            o.threads.clear();
            for (size_t t : parse_list(value, false)) o.threads.push_back(static_cast<unsigned>(t));
        } else {
            usage(("unknown option " + arg).c_str());
        }
    }
    return o;
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The IV of message i: distinct for every message under the one key.
void message_iv(size_t i, uint8_t* iv) {
    std::memset(iv, 0, YALM_IV_LEN);
    uint64_t v = i;
    std::memcpy(iv, &v, sizeof(v));
}

struct Table {
    size_t slots;
    size_t slot_bytes;
    std::vector<uint8_t> plain;   // kDistinctSlots slots
    std::vector<uint8_t> sealed;  // per message: ciphertext then tag
    uint8_t key[YALM_AES_KEY_LEN];

    size_t sealed_bytes() const { return yalm_slot_size(slot_bytes); }
};

// Runs body(first, end) on `threads` workers over contiguous ranges of the
// messages and returns the wall time of the whole run.
template <typename Body>
double run_split(size_t slots, unsigned threads, Body body) {
    Clock::time_point start = Clock::now();
    std::vector<std::thread> workers;
    size_t per = (slots + threads - 1) / threads;
    for (unsigned t = 0; t < threads; ++t) {
        size_t first = std::min(slots, t * per);
        size_t end = std::min(slots, first + per);
        workers.emplace_back(body, first, end);
    }
    for (auto& w : workers) w.join();
    return seconds_since(start);
}

using Cipher = yalm::crypto::AesGcmPageCipher;

// Messages [first, end) in batches of up to one page, as the writer seals a
// page's slots.
void seal_batches(Table& tb, Cipher& gcm, size_t first, size_t end) {
    std::vector<Cipher::Message> batch(kDistinctSlots);
    for (size_t start = first; start < end; start += kDistinctSlots) {
        const size_t n = std::min(kDistinctSlots, end - start);
        for (size_t k = 0; k < n; ++k) {
            const size_t i = start + k;
            uint8_t* out = tb.sealed.data() + i * tb.sealed_bytes();
            message_iv(i, batch[k].iv);
            batch[k].in = tb.plain.data() + (i % kDistinctSlots) * tb.slot_bytes;
            batch[k].out = out;
            batch[k].tag = out + tb.slot_bytes;
        }
        gcm.encrypt_batch(batch.data(), n, tb.slot_bytes);
    }
}

// Messages [first, end) in batches of up to one page into `out`, as the
// reader opens a page's slots; the number whose tag failed.
size_t open_batches(Table& tb, Cipher& gcm, size_t first, size_t end, std::vector<uint8_t>& out) {
    std::vector<Cipher::Message> batch(kDistinctSlots);
    std::vector<uint8_t> verified(kDistinctSlots);
    out.resize(kDistinctSlots * tb.slot_bytes + 1);
    size_t failed = 0;
    for (size_t start = first; start < end; start += kDistinctSlots) {
        const size_t n = std::min(kDistinctSlots, end - start);
        for (size_t k = 0; k < n; ++k) {
            uint8_t* in = tb.sealed.data() + (start + k) * tb.sealed_bytes();
            message_iv(start + k, batch[k].iv);
            batch[k].in = in;
            batch[k].out = out.data() + k * tb.slot_bytes;
            batch[k].tag = in + tb.slot_bytes;
        }
        if (!gcm.decrypt_batch(batch.data(), n, tb.slot_bytes, verified.data()))
            for (size_t k = 0; k < n; ++k) failed += verified[k] == 0;
    }
    return failed;
}

double encrypt_all(Table& tb, unsigned threads, bool batched, std::atomic<size_t>& failures) {
    return run_split(tb.slots, threads, [&tb, &failures, batched](size_t first, size_t end) {
        try {
            Cipher gcm(tb.key, /*encrypt=*/true);
            if (batched) return seal_batches(tb, gcm, first, end);
            uint8_t iv[YALM_IV_LEN];
            for (size_t i = first; i < end; ++i) {
                message_iv(i, iv);
                uint8_t* out = tb.sealed.data() + i * tb.sealed_bytes();
                const uint8_t* in = tb.plain.data() + (i % kDistinctSlots) * tb.slot_bytes;
                gcm.encrypt(iv, in, tb.slot_bytes, out, out + tb.slot_bytes);
            }
        } catch (const std::exception&) {
            ++failures;
        }
    });
}

double decrypt_all(Table& tb, unsigned threads, bool batched, std::atomic<size_t>& failures) {
    return run_split(tb.slots, threads, [&tb, &failures, batched](size_t first, size_t end) {
        std::vector<uint8_t> out(tb.slot_bytes + 1);
        const uint8_t* last = out.data();
        try {
            Cipher gcm(tb.key, /*encrypt=*/false);
            if (batched) {
                failures += open_batches(tb, gcm, first, end, out);
                if (first < end) last = out.data() + ((end - first - 1) % kDistinctSlots) * tb.slot_bytes;
            } else {
                uint8_t iv[YALM_IV_LEN];
                for (size_t i = first; i < end; ++i) {
                    message_iv(i, iv);
                    const uint8_t* in = tb.sealed.data() + i * tb.sealed_bytes();
                    if (!gcm.decrypt(iv, in, tb.slot_bytes, in + tb.slot_bytes, out.data())) ++failures;
                }
            }
        } catch (const std::exception&) {
            ++failures;
        }
        // Spot check that decryption gives back what was sealed.
        if (first < end && tb.slot_bytes > 0) {
            const uint8_t* want = tb.plain.data() + ((end - 1) % kDistinctSlots) * tb.slot_bytes;
            if (std::memcmp(last, want, tb.slot_bytes) != 0) ++failures;
        }
    });
}

double peak_rss_mb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
    return 0.0;
}

// ML-KEM-768 per operation, best of `repeat` rounds of `ops` operations:
// with the keys prepared once, as the writer and reader use them, and through
// the standard functions that take the packed key at every call; the rounds
// of each kind alternate, so that both see the same machine. Every
// decapsulation is checked against its encapsulation.
struct KemTimes {
    double encaps_us = 1e300, decaps_us = 1e300;
    double encaps_standard_us = 1e300, decaps_standard_us = 1e300;
    double prepare_public_us = 1e300, prepare_secret_us = 1e300;
    size_t mismatches = 0;
};

KemTimes time_kem(const std::vector<uint8_t>& pk, const std::vector<uint8_t>& sk, size_t ops, unsigned repeat) {
    using namespace yalm::crypto;
    std::vector<uint8_t> ct(ML_KEM_768_CT_LEN * ops);
    std::vector<uint8_t> ss(ML_KEM_768_SS_LEN * ops);
    uint8_t ss_back[ML_KEM_768_SS_LEN];
    KemTimes t;
    auto per_op = [&](Clock::time_point start, size_t n) { return seconds_since(start) * 1e6 / n; };
    for (unsigned r = 0; r < std::max(repeat, 1u); ++r) {
        Clock::time_point start = Clock::now();
        const KemPublicKey public_key(pk.data());
        t.prepare_public_us = std::min(t.prepare_public_us, per_op(start, 1));
        start = Clock::now();
        const KemSecretKey secret_key(sk.data());
        t.prepare_secret_us = std::min(t.prepare_secret_us, per_op(start, 1));

        for (bool prepared : {true, false}) {
            start = Clock::now();
            for (size_t i = 0; i < ops; ++i) {
                uint8_t* c = &ct[i * ML_KEM_768_CT_LEN];
                uint8_t* s = &ss[i * ML_KEM_768_SS_LEN];
                if (prepared)
                    public_key.encapsulate(c, s);
                else
                    kem_encapsulate(pk.data(), c, s);
            }
            double& encaps = prepared ? t.encaps_us : t.encaps_standard_us;
            encaps = std::min(encaps, per_op(start, ops));

            start = Clock::now();
            for (size_t i = 0; i < ops; ++i) {
                const uint8_t* c = &ct[i * ML_KEM_768_CT_LEN];
                if (prepared)
                    secret_key.decapsulate(c, ss_back);
                else
                    kem_decapsulate(sk.data(), c, ss_back);
                if (std::memcmp(ss_back, &ss[i * ML_KEM_768_SS_LEN], sizeof(ss_back)) != 0) ++t.mismatches;
            }
            double& decaps = prepared ? t.decaps_us : t.decaps_standard_us;
            decaps = std::min(decaps, per_op(start, ops));
        }
    }
    return t;
}

}  // namespace

int main(int argc, char** argv) {
    Options opt = parse_options(argc, argv);
    try {
        std::atomic<size_t> failures{0};
        std::ostringstream widths;
        std::string first_aes;
        for (size_t w = 0; w < opt.slot_bytes.size(); ++w) {
            Table tb;
            tb.slots = opt.slots;
            tb.slot_bytes = opt.slot_bytes[w];
            tb.plain.assign(kDistinctSlots * tb.slot_bytes, 0);
            for (size_t s = 0; s < kDistinctSlots; ++s) {
                char value[kValueChars + 1];
                std::snprintf(value, sizeof(value), "%03zu-%02zu-%04zu", s % 1000, s % 100, s);
                std::memcpy(tb.plain.data() + s * tb.slot_bytes, value,
                            std::min(kValueChars, tb.slot_bytes));
            }
            tb.sealed.assign(tb.slots * tb.sealed_bytes(), 0);
            if (RAND_bytes(tb.key, sizeof(tb.key)) != 1) throw std::runtime_error("RAND_bytes failed");

            std::ostringstream aes;
            for (size_t k = 0; k < opt.threads.size(); ++k) {
                double enc = 1e300, dec = 1e300, enc1 = 1e300, dec1 = 1e300;
                for (unsigned r = 0; r < opt.repeat; ++r) {
                    enc1 = std::min(enc1, encrypt_all(tb, opt.threads[k], false, failures));
                    dec1 = std::min(dec1, decrypt_all(tb, opt.threads[k], false, failures));
                    enc = std::min(enc, encrypt_all(tb, opt.threads[k], true, failures));
                    dec = std::min(dec, decrypt_all(tb, opt.threads[k], true, failures));
                }
                aes << (k ? ", " : "") << "{\"threads\": " << opt.threads[k] << ", \"encrypt_s\": " << enc
                    << ", \"decrypt_s\": " << dec << ", \"encrypt_one_s\": " << enc1
                    << ", \"decrypt_one_s\": " << dec1 << "}";
            }
            if (w == 0) first_aes = aes.str();
            widths << (w ? ", " : "") << "{\"slot_bytes\": " << tb.slot_bytes << ", \"aes_gcm\": ["
                   << aes.str() << "]}";
        }
        if (failures != 0) {
            std::fprintf(stderr, "yalm_bench_limit: %zu AES-GCM operations failed\n",
                         failures.load());
            return 1;
        }

        std::vector<uint8_t> pk(yalm::crypto::ML_KEM_768_PK_LEN);
        std::vector<uint8_t> sk(yalm::crypto::ML_KEM_768_SK_LEN);
        yalm::crypto::kem_keygen(pk.data(), sk.data());
        const KemTimes kem = time_kem(pk, sk, opt.kem_ops, opt.repeat);
        if (kem.mismatches != 0) {
            std::fprintf(stderr, "yalm_bench_limit: %zu decapsulations disagree\n", kem.mismatches);
            return 1;
        }

        std::printf(
            "{\"slots\": %zu, \"slot_bytes\": %zu, \"repeat\": %u, \"aes_gcm\": [%s], "
            "\"widths\": [%s], "
            "\"kem\": {\"ops\": %zu, \"encaps_us\": %.3f, \"decaps_us\": %.3f, "
            "\"encaps_standard_us\": %.3f, \"decaps_standard_us\": %.3f, "
            "\"prepare_public_us\": %.3f, \"prepare_secret_us\": %.3f}, "
            "\"peak_rss_mb\": %.1f}\n",
            opt.slots, opt.slot_bytes[0], opt.repeat, first_aes.c_str(), widths.str().c_str(), opt.kem_ops,
            kem.encaps_us, kem.decaps_us, kem.encaps_standard_us, kem.decaps_standard_us,
            kem.prepare_public_us, kem.prepare_secret_us, peak_rss_mb());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "yalm_bench_limit: %s\n", e.what());
        return 1;
    }
    return 0;
}
