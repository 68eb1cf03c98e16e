// Key rotation: a .yalm file rewritten for another key pair, one row group
// at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace yalm {

// Writes at `out_path` the file at `in_path` re-encrypted for the key pair of
// `new_public_key` (ML_KEM_768_PK_LEN bytes), named `new_key_id`
// (YALM_KEY_ID_LEN bytes). The input is opened and checked as a reader opens
// it and decrypted with `old_secret_key` (ML_KEM_768_SK_LEN bytes); the
// output has a fresh file UUID, the same schema and version, and per row
// group the same row count, structural chunks (copied byte for byte, not
// decoded) and statistics, while every page of every PQC column gets a fresh
// encapsulation under the new key, its values and presence bitmap sealed
// again under the new page key. Row groups are taken one after another:
// what is held at a time is about one row group and the output's manifest.
//
// Any failure of the input (a tag that does not verify, a corrupt layout) is
// the reader's error and fails the whole call; `out_path` may then hold a
// partial file, which the caller removes (the Python layer writes to a
// temporary name). `out_path` naming the input file itself (the same path, a
// link to it) is refused before anything is written. `interruption_check`,
// when set, is called between row groups and pages as by the reader and the
// writer.
//
// A signature of the input cannot carry over (the bytes it covers change):
// with `signing_key` (ML_DSA_65_SK_LEN bytes, `signing_key_len`) the output
// is signed with it, as a writer given that key signs; without, it is
// written unsigned.
void rekey(const std::string& in_path, const std::string& out_path, const uint8_t* old_secret_key,
           const uint8_t* new_public_key, const uint8_t* new_key_id,
           const std::function<void()>& interruption_check = {}, const uint8_t* signing_key = nullptr,
           size_t signing_key_len = 0);

// The same, writing through `out_fd`: a read-write descriptor of a regular
// file the caller opened itself (see YalmWriter), taken over also when this
// throws; `out_path` names it in messages. A descriptor of the input file
// itself is refused before anything is written.
void rekey(const std::string& in_path, int out_fd, const std::string& out_path, const uint8_t* old_secret_key,
           const uint8_t* new_public_key, const uint8_t* new_key_id,
           const std::function<void()>& interruption_check = {}, const uint8_t* signing_key = nullptr,
           size_t signing_key_len = 0);

}  // namespace yalm
