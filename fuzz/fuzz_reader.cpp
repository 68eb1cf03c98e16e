// libFuzzer target: the input bytes are a .yalm file. Opening it, verifying
// its signature, describing its layout, setting a secret key and querying
// (with and without a predicate) must either succeed or throw
// std::runtime_error; anything else (a crash, a sanitizer report, a hang,
// another exception type) is a finding.
//
// The key is read once from the file named by YALM_FUZZ_KEY (written by
// yalm_fuzz_seed beside the seed corpus), so that queries over the seeds
// really decapsulate and decrypt; without it a fixed all-zero key is used.
// Likewise the verify key of the signed seeds, from fuzz-verify-key.bin in
// the same directory. An input whose signature region parses is also signed
// anew under a key of the target's own and read through a verified reader,
// so that checked reads meet arbitrary contents.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "yalm_reader.h"
#include "yalm_sign.h"
#include "yalm_signature.h"

namespace {

std::vector<uint8_t> g_secret_key(yalm::crypto::ML_KEM_768_SK_LEN, 0);
std::vector<uint8_t> g_verify_key(yalm::crypto::ML_DSA_65_PK_LEN, 0);
std::string g_path;

void load_key_file(const std::string& path, std::vector<uint8_t>& out) {
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> key((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (key.size() == out.size()) out = key;
}

void load_key() {
    const char* key_path = std::getenv("YALM_FUZZ_KEY");
    if (key_path == nullptr) return;
    load_key_file(key_path, g_secret_key);
    const std::string dir(key_path);
    const size_t slash = dir.rfind('/');
    load_key_file((slash == std::string::npos ? std::string() : dir.substr(0, slash + 1)) + "fuzz-verify-key.bin",
                  g_verify_key);
}

// A signing key pair of the target's own, for inputs it signs itself.
const yalm::crypto::SigKeyPair& g_signer() {
    static const yalm::crypto::SigKeyPair pair = yalm::crypto::sig_keygen();
    return pair;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    load_key();
    g_signer();
    const char* dir = std::getenv("TMPDIR");
    g_path = std::string(dir ? dir : "/tmp") + "/yalm-fuzz-" + std::to_string(getpid()) + ".yalm";
    return 0;
}

namespace {

void write_input(const uint8_t* data, size_t size) {
    std::ofstream out(g_path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

// Opens the file written, verifies it under `verify_key` and reads it.
void exercise(const std::vector<uint8_t>& verify_key) {
    try {
        YalmReader reader(g_path);
        try {
            reader.verify_signature(verify_key.data(), verify_key.size());
            reader.check_every_block();
        } catch (const std::runtime_error&) {
            // Unsigned, signed by another key or changed: read it anyway.
        }
        try {
            reader.describe();
        } catch (const std::runtime_error&) {
            // A row group header refused: the queries meet it too.
        }
        reader.set_secret_key(g_secret_key.data());
        uint64_t s2_bytes = 0;
        reader.query({}, s2_bytes);

        YalmPredicate pred;
        pred.col_index = 0;
        pred.equals = 7;
        pred.test = [](int v) { return v == 7; };
        reader.query({pred}, s2_bytes, 1, 1000);

        // An equality alone becomes a filter term, which compressed blocks'
        // bounds may pass over (a row of the blocked seeds' second block).
        YalmPredicate equality;
        equality.col_index = 0;
        equality.equals = static_cast<int32_t>(YALM_ROWS_PER_PAGE + 3);
        reader.query({equality}, s2_bytes);
    } catch (const std::runtime_error&) {
        // A refused file is the expected outcome for most inputs.
    }
}

// The input with its digest table and signature made anew under the
// target's own signing key, when its signature region parses: a reader
// that verifies it then reads arbitrary contents through checked reads.
bool sign_here(std::vector<uint8_t>& bytes) {
    const auto read_at = [&bytes](uint64_t offset, void* out, uint64_t len) {
        if (offset > bytes.size() || len > bytes.size() - offset) throw std::runtime_error("short");
        std::memcpy(out, bytes.data() + offset, static_cast<size_t>(len));
    };
    try {
        const yalm::signature::Signed s = yalm::signature::sign(read_at, bytes.size(), g_signer().secret_key.data(),
                                                                g_signer().secret_key.size());
        std::copy(s.digests.begin(), s.digests.end(), bytes.begin() + static_cast<ptrdiff_t>(s.table_offset));
        std::copy(s.signature.begin(), s.signature.end(),
                  bytes.begin() + static_cast<ptrdiff_t>(yalm::signature::block_offset(bytes.size()) +
                                                         yalm::signature::FIXED_LEN));
        return true;
    } catch (const std::runtime_error&) {
        return false;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    write_input(data, size);
    exercise(g_verify_key);

    std::vector<uint8_t> bytes(data, data + size);
    if (size >= yalm::signature::BLOCK_LEN + YalmFooterHeader::SIZE && sign_here(bytes)) {
        write_input(bytes.data(), bytes.size());
        exercise(g_signer().public_key);
    }
    return 0;
}
