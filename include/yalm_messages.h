// The fixed texts of the errors the core raises, each defined once: the
// code throws them from here and the tests compare against them from here.
// A text with a variable part is a small function that builds it. The
// Python binding passes them on unchanged as RuntimeError (or IndexError for
// std::out_of_range); those of a kind a caller may act on are thrown as
// yalm::Error (yalm_error.h), which the binding raises as a subclass of
// RuntimeError of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <system_error>

#include "yalm_error.h"

// A file the reader refuses because its bytes cannot be what the writer
// wrote: "Corrupt file: " and the reason.
#define YALM_CORRUPT(reason) "Corrupt file: " reason

namespace yalm {
namespace msg {

// ---------------------------------------------------------------------------
// Opening a file
// ---------------------------------------------------------------------------
inline std::string cannot_open(const std::string& path) { return "Cannot open: " + path; }
// The bound comes in from the caller, so the text follows whatever limit was enforced: with most =
// 64 it ends in "(at most 64)".
inline std::string threads_out_of_range(unsigned most) {
    return "threads out of range (at most " + std::to_string(most) + ")";
}
// These texts are inline constexpr arrays, so every source file that includes this header shares
// one object per text, and none needs initialising at run time. The text has no "Corrupt file: "
// prefix, so code that matches on that prefix does not catch it.
inline constexpr char kFileTooSmall[] = "File too small to contain footer";
inline constexpr char kBadFooterMagic[] = "Invalid footer magic \u2014 not a .yalm file";
inline constexpr char kFooterChecksum[] = "Footer CRC32 mismatch \u2014 file may be corrupted";
inline constexpr char kBadFileMagic[] = "Invalid file magic";
inline constexpr char kUnsupportedVersion[] = "Unsupported version";
inline constexpr char kBadKeyReferenceMagic[] = "Invalid key reference block magic";
// `field`: column_count, name_length, name, type, is_pqc or max_value_bytes.
inline std::string schema_truncated_at(const char* field) { return std::string("Schema truncated at ") + field; }

// YALM_CORRUPT joins adjacent string literals while compiling, giving the single text "Corrupt
// file: schema offset past end of file". Its argument must therefore be a literal; a variable or a
// std::string does not compile here.
inline constexpr char kSchemaOffsetPastEnd[] = YALM_CORRUPT("schema offset past end of file");
inline constexpr char kUnknownTypeCode[] = YALM_CORRUPT("unknown column type code");
inline constexpr char kUnknownPqcMode[] = YALM_CORRUPT("unknown encryption mode");
inline constexpr char kZeroSlotWidth[] = YALM_CORRUPT("encrypted column slot width is 0");
inline constexpr char kKeyReferencePastEnd[] = YALM_CORRUPT("key reference block extends past end of file");
// The metadata block after the key reference block.
inline constexpr char kMetadataPastEnd[] = YALM_CORRUPT("metadata block extends past end of file");
inline constexpr char kBadMetadataMagic[] = YALM_CORRUPT("metadata block magic wrong");
// Without the "Corrupt file: " prefix, unlike the metadata texts around it: an unknown version is
// reported apart from damage.
inline constexpr char kUnsupportedMetadataVersion[] = "Unsupported metadata block version";
// The metadata block, when there is one, ends where row group 0 starts, so its length can be
// checked against a position recorded elsewhere. A disagreement means that one of the two is
// wrong, and the text does not say which.
inline constexpr char kMetadataLength[] =
    YALM_CORRUPT("metadata block length does not match where the row groups start");
inline constexpr char kMetadataChecksum[] = YALM_CORRUPT("metadata block CRC32 mismatch");
inline constexpr char kOffsetTableOutOfRange[] = YALM_CORRUPT("row group offset table out of range");
// Concerns the order of the entries among themselves; the next text concerns an entry whose own
// values fall outside the file's bounds.
inline constexpr char kOffsetEntriesOutOfOrder[] = YALM_CORRUPT("row group offset entries out of order");
inline constexpr char kOffsetEntryOutOfRange[] = YALM_CORRUPT("row group offset entry out of range");
inline constexpr char kManifestPastEnd[] = YALM_CORRUPT("manifest extends past end of file");
inline constexpr char kStatisticsPastEnd[] = YALM_CORRUPT("statistics extend past end of file");
inline constexpr char kShortRead[] = YALM_CORRUPT("short read");
// A code without a row in the column type table handed to a visit (every
// entry point refuses those before).
inline std::string no_column_type(int code) { return "unknown column type code " + std::to_string(code); }

// ---------------------------------------------------------------------------
// Scanning a row group
// ---------------------------------------------------------------------------
inline constexpr char kRowGroupPositionOutOfRange[] = "row group position out of range";
// The row group's header and its entry in the offset table describe the same row group, so the two
// have to agree before either is relied on.
inline constexpr char kRowGroupHeaderMismatch[] = YALM_CORRUPT("row group header does not match its offset entry");
// The limit is spelled out in the literal and not built from a constant, so a change of the row
// group size has to be made here too. The same holds for the 25 and the 4096 in the page texts
// below.
inline constexpr char kRowGroupRowCountTooLarge[] = YALM_CORRUPT("row group row_count exceeds 100000");
inline constexpr char kRowCountExceedsBytes[] = YALM_CORRUPT("row count exceeds what the row group holds");
inline constexpr char kChunkPastEnd[] = YALM_CORRUPT("Section 1 chunk past end of section");
inline constexpr char kChunkOutOfOrder[] = YALM_CORRUPT("Section 1 chunk out of column order");
inline constexpr char kChunkLengthMismatch[] = YALM_CORRUPT("Section 1 chunk length does not match row count");
// A presence chunk belongs to an encrypted column but is stored in Section 1, among the clear
// columns' chunks. It has a text of its own because the rule it must meet differs: its column has
// to be an encrypted one.
inline constexpr char kPresenceChunkMisplaced[] =
    YALM_CORRUPT("Section 1 presence chunk not for an encrypted column in column order");
inline constexpr char kPresenceChunkLength[] =
    YALM_CORRUPT("Section 1 presence chunk length does not match row count");
inline constexpr char kStringCellsMismatch[] = YALM_CORRUPT("string chunk does not hold one value per row");
inline constexpr char kRunPastEnd[] = YALM_CORRUPT("Section 2 run past end of row group");
// The limits fit together: 24 pages of 4096 rows hold 98304 rows, too few for a row group of
// 100000, while 25 pages hold up to 102400.
inline constexpr char kPageCountTooLarge[] = YALM_CORRUPT("page count exceeds 25");
inline constexpr char kPageCountMismatch[] = YALM_CORRUPT("page count does not match row count");
inline constexpr char kPagePastEnd[] = YALM_CORRUPT("page past end of row group");
inline constexpr char kPageRowCountTooLarge[] = YALM_CORRUPT("page row_count exceeds 4096");
inline constexpr char kPageHeaderMismatch[] = YALM_CORRUPT("page header does not match its column");
inline constexpr char kPageNotFound[] = YALM_CORRUPT("page not found in Section 2");
// This text and the next carry no "Corrupt file: " prefix, while kPageNotFound above does, so a
// failed lookup is worded differently depending on what was looked for.
inline constexpr char kColumnNotInSection2[] = "Column not found in Section 2";
inline constexpr char kManifestEntryNotFound[] = "Manifest entry not found";
// An encrypted column asked for without the secret key; `advice` says how
// the caller gives it.
#define YALM_NEEDS_KEY(advice) "PQC column requires secret key \u2014 " advice
// The part before the advice is the same for both key texts, so a caller can match on "PQC column
// requires secret key" whichever way the key is given. The text holds no ErrorKind; the code that
// throws it has to supply KeyRequired.
inline constexpr char kNeedsSecretKey[] = YALM_NEEDS_KEY("call set_secret_key() first");
// The same for the Python functions that take the key as an argument
// (read_pandas, read_arrow, yalm.dask.read_yalm) rather than through a Reader.
inline constexpr char kNeedsSecretKeyArgument[] = YALM_NEEDS_KEY("pass secret_key=");
// GCM cannot tell altered data from a wrong key, since both end in a tag that does not verify.
// Despite the wording, a wrong key is therefore a possible cause too, as ErrorKind::Authentication
// notes.
inline constexpr char kTagFailed[] = "GCM auth tag failed \u2014 data tampered";
// This text and the next two separate three ways for a sealed page to be unusable: its coding
// contradicts itself, its bytes do not decompress, or they yield a number of values other than the
// row count.
inline constexpr char kSealedPageCoding[] = YALM_CORRUPT("sealed page coding is inconsistent");
inline constexpr char kSealedPageUndecodable[] = YALM_CORRUPT("sealed page does not decompress");
inline constexpr char kSealedPageValues[] = YALM_CORRUPT("sealed page does not hold one value per row");

// ---------------------------------------------------------------------------
// Compressed chunks (files of major version 2)
// ---------------------------------------------------------------------------
inline constexpr char kChunkCodecUnknown[] = YALM_CORRUPT("Section 1 chunk codec unknown");
inline constexpr char kChunkDecodedTooLarge[] = YALM_CORRUPT("Section 1 chunk decoded length exceeds the limit");
// A stored chunk is kept uncompressed, so its two lengths must be equal: 800 bytes stored with a
// decoded length of 800 agree, 800 with 900 do not.
inline constexpr char kStoredChunkLength[] = YALM_CORRUPT("Section 1 stored chunk length does not match its decoded length");
// A Zstandard frame may leave out its content size, so a frame that would decompress can still be
// refused with this text. Having the length up front lets a reader check it before it allocates
// the output.
inline constexpr char kCompressedChunkSize[] =
    YALM_CORRUPT("Section 1 compressed chunk does not declare its decoded length");
inline constexpr char kCompressedChunkUndecodable[] = YALM_CORRUPT("Section 1 compressed chunk does not decompress");
inline constexpr char kBlockIndexInvalid[] = YALM_CORRUPT("Section 1 compressed chunk block index is inconsistent");
inline constexpr char kBlockUndecodable[] = YALM_CORRUPT("Section 1 compressed block does not decode");
inline constexpr char kCompressionFailed[] = "Compression failed";
inline std::string unknown_compression(const std::string& name) {
    // The list of known names is part of the literal, so another codec has to be added here as
    // well.
    return "Unknown compression: " + name + " (known: zstd)";
}
// A query past the reader's cap on the bytes it may decompress.
inline std::string decoded_bytes_over_limit(uint64_t limit) {
    // The cap belongs to the reader and not to the file, so the text speaks of a refused query and
    // not of corruption. The limit is printed as plain bytes: 1048576, not 1 MiB.
    return "Query refused: it would decompress more than max_decoded_bytes (" + std::to_string(limit) +
           " bytes) from the file's compressed chunks";
}

// All three numbers are signed, so negative levels print correctly. Level 30 with bounds 1 and 22
// gives "Compression level 30 out of range (1 to 22)". The bounds are passed in, so the text
// cannot drift from the check that was made.
inline std::string compression_level_out_of_range(int level, int lowest, int highest) {
    return "Compression level " + std::to_string(level) + " out of range (" + std::to_string(lowest) + " to " +
           std::to_string(highest) + ")";
}

// ---------------------------------------------------------------------------
// Writing a file
// ---------------------------------------------------------------------------
inline std::string cannot_open_file(const std::string& path) { return "Cannot open file: " + path; }
inline constexpr char kWriterFinalized[] = "Writer already finalized";
inline constexpr char kRekeyOntoInput[] = "Rekey output is the input file";
inline constexpr char kColumnCountMismatch[] = "Schema column_count does not match its columns";
inline std::string too_many_columns(size_t n, size_t most) {
    return "Too many columns: " + std::to_string(n) + " (at most " + std::to_string(most) + ")";
}
// Both numbers count bytes and not characters: in UTF-8 a name of 10 accented letters can take 20
// bytes.
inline std::string column_name_too_long(size_t bytes, size_t most) {
    return "Column name too long: " + std::to_string(bytes) + " bytes (at most " + std::to_string(most) + ")";
}
inline std::string duplicate_column(const std::string& name) { return "Duplicate column name: " + name; }
inline std::string unknown_type_code(int code, const std::string& column) {
    return "Unknown type code " + std::to_string(code) + " for column " + column;
}
// The writing side's counterpart of kZeroSlotWidth: here the schema given by the caller is refused
// and the column can be named, while there a file is being read.
inline std::string zero_slot_width(const std::string& column) {
    return "Encrypted column " + column + " has slot width 0: it could hold no value";
}
inline std::string schema_too_large(size_t bytes, size_t most) {
    return "Schema too large: " + std::to_string(bytes) + " bytes (at most " + std::to_string(most) + ")";
}
// Names the constant where the reader's text kRowGroupRowCountTooLarge spells out a number, so the
// two are separate strings to keep in step.
inline constexpr char kRowCountTooLarge[] = "row_count exceeds ROWS_PER_ROW_GROUP";
inline constexpr char kRowGroupFinished[] = "Row group builder already finished";
// `encrypted` says which kind of column the call needed, not which kind this one is: (3, true)
// gives "Column 3 is not an encrypted column of the schema". The parentheses around the
// conditional are needed because + binds tighter than ?:.
inline std::string builder_wrong_column(size_t column, bool encrypted) {
    return "Column " + std::to_string(column) + " is not " + (encrypted ? "an encrypted" : "a clear") +
           " column of the schema";
}
// The count found comes first and the count wanted second. Both are size_t, so swapped arguments
// compile without complaint and give a misleading text. The functions below keep the same order.
inline std::string structural_column_count(size_t have, size_t want) {
    return "structural_cols has " + std::to_string(have) + " columns, schema has " + std::to_string(want);
}
inline std::string pqc_column_count(size_t have, size_t want) {
    return "pqc_cols has " + std::to_string(have) + " columns, schema has " + std::to_string(want);
}
// Three numbers with two units: `have` and `need` are bytes, `rows` is a row count. For an int64
// column, 100 rows need 800 bytes, so a buffer of 792 reads "has 792 bytes, row_count 100 needs
// 800".
inline std::string structural_bytes_mismatch(const std::string& column, size_t have, uint64_t rows, uint64_t need) {
    return "structural_cols column " + column + " has " + std::to_string(have) + " bytes, row_count " +
           std::to_string(rows) + " needs " + std::to_string(need);
}
inline std::string structural_not_strings(const std::string& column, uint64_t rows) {
    return "structural_cols column " + column + " does not hold " + std::to_string(rows) + " packed strings";
}
// Unlike the structural text above, `have` counts values here and not bytes.
inline std::string pqc_values_short(const std::string& column, size_t have, uint64_t rows) {
    return "pqc_cols column " + column + " has " + std::to_string(have) + " values, row_count is " +
           std::to_string(rows);
}
// Gives the length and leaves the value itself out of the message.
inline std::string string_value_too_long(size_t bytes) {
    return "String value too long: " + std::to_string(bytes) + " bytes";
}
// "Write failed", followed by the system's reason for `error` (an errno
// value) when there is one.
inline std::string write_failed(int error) {
    // Zero means that no errno was set, for instance after a short write. Without this branch the
    // system's text for 0, such as "Success", would be appended to a failure.
    if (error == 0) return "Write failed";
    // The reason is the platform's own wording, so it can differ between systems. The errno value
    // comes in as an argument, so later calls that change errno do not affect the text.
    return "Write failed: " + std::generic_category().message(error);
}

// ---------------------------------------------------------------------------
// Values of a batch refused by the Python module's write_batch
// ---------------------------------------------------------------------------
// `value` names the value by its place ("Column 'id' row 3 of the batch"),
// `column_type` is its column's type name (int32, int64, float32, float64,
// date32) and `given` the Python type of what was given: never the value
// itself, which may be a secret.
inline std::string a_column_of(const std::string& column_type) {
    // Picks the article from the first letter. Of the five type names just int32 and int64 begin
    // with a vowel, so testing for 'i' is enough: "an int64 column", "a date32 column". A type
    // name starting with another vowel would need this test widened.
    return (column_type[0] == 'i' ? "an " : "a ") + column_type + " column";
}
// date32 falls under "int" because its values are day numbers. The result points to a string
// literal, so it stays valid and the caller must not free it.
inline const char* number_wanted(const std::string& column_type) {
    return column_type == "float32" || column_type == "float64" ? "float or int" : "int";
}
inline std::string number_wrong_type(const std::string& value, const std::string& column_type,
                                     const std::string& given) {
    // The bracket opened before a_column_of() is closed by whichever branch is taken. For int32
    // and a str the text ends in "must be int, not str (an int32 column)"; for date32 it ends in
    // "(a date32 column holds day numbers since 1970-01-01)".
    return value + " must be " + number_wanted(column_type) + ", not " + given + " (" + a_column_of(column_type) +
           (column_type == "date32" ? " holds day numbers since 1970-01-01)" : ")");
}
// Kept apart from number_wrong_type because None is acceptable in a nullable column, so the text
// points to nullable= and not to the type of the value.
inline std::string missing_value_not_nullable(const std::string& value, const std::string& column_type) {
    return value + " must be " + number_wanted(column_type) +
           ", not None (the column is not nullable: name it in nullable= to write missing values)";
}
// `value` is again the place and not the number, so the text reads "Column 'id' row 3 of the batch
// is outside the range of an int32 column".
inline std::string number_out_of_range(const std::string& value, const std::string& column_type) {
    return value + " is outside the range of " + a_column_of(column_type);
}

// ---------------------------------------------------------------------------
// Crash-recovery journal
// ---------------------------------------------------------------------------
inline constexpr char kJournalNotAJournal[] = "Not a yalm journal, or its header is damaged";
inline constexpr char kJournalVersion[] = "Unsupported journal version";
// The journal's header holds the file's UUID and a SHA-256 of its leading blocks. Comparing both
// also catches a file that has the same name, or even the same UUID, but a different head.
inline constexpr char kJournalOtherFile[] = "The journal does not belong to this file";
// A writer holds an exclusive flock on its journal for as long as it lives, and the system drops
// the lock when the process dies. A lock still held therefore means that the file is being written
// and must not be completed from its journal.
inline constexpr char kJournalInUse[] = "The journal is held by a live writer";
// Records are cumulative: after row groups of 100 and 50 rows, total_rows reads 100 and then 150.
// This is a different case from a torn last record, which is ignored and not reported as an error.
inline constexpr char kJournalRecordOutOfOrder[] = "Journal record does not follow the row group before it";
// There is no branch for 0 as in write_failed(), so `error` has to be the errno of the call that
// failed, saved before anything else can overwrite it.
inline std::string cannot_create_journal(const std::string& path, int error) {
    return "Cannot create journal: " + path + ": " + std::generic_category().message(error);
}

// ---------------------------------------------------------------------------
// Signed files
// ---------------------------------------------------------------------------
inline constexpr char kSignatureBlockMisplaced[] = YALM_CORRUPT("signature block not where the tables end");
inline constexpr char kBadSignatureMagic[] = "Invalid signature block magic";
inline constexpr char kUnsupportedSignature[] = "Unsupported signature algorithm";
// Applies when a verify key was given: an unsigned file is then refused and not read as if no
// check had been asked for.
inline constexpr char kNotSigned[] = "File is not signed \u2014 a verify key was given, so a signed file is required";
inline constexpr char kDigestTableDamaged[] = YALM_CORRUPT("signature digest table damaged");
// Verifying the signature vouches for the digests, and a block read later is compared with its
// digest. A file altered between the two steps is caught at this point, although its signature
// verified earlier.
inline constexpr char kChangedAfterVerified[] =
    "Signed file changed after it was verified \u2014 a block does not match its signed digest";
inline constexpr char kAlreadyVerified[] = "Signature already verified on this reader";
inline constexpr char kNotVerified[] = "No signature verified on this reader \u2014 verify it with a verify key first";
inline constexpr char kSignatureInvalid[] = "Signature does not verify \u2014 the file was altered after signing";
// `file_signer`, `given`: key IDs in hexadecimal.
inline std::string signed_by_other_key(const std::string& file_signer, const std::string& given) {
    // Both IDs are strings, so the order matters: the file's signer first, the caller's key
    // second. Naming both lets a caller tell a wrong verify key from an altered file, which
    // kSignatureInvalid reports.
    return "File signed by key ID " + file_signer + ", not by the verify key given (key ID " + given + ")";
}

// ---------------------------------------------------------------------------
// Cryptography
// ---------------------------------------------------------------------------
inline constexpr char kRandomFailed[] = "Random generator failed";
inline constexpr char kKemKeypairFailed[] = "ML-KEM-768 keypair generation failed";
inline constexpr char kKemEncapsFailed[] = "ML-KEM-768 encapsulation failed";
// ML-KEM rejects implicitly: a ciphertext that does not fit the secret key still yields a shared
// secret, just a different one. A wrong key therefore does not show up as this error but later, as
// a tag that does not verify.
inline constexpr char kKemDecapsFailed[] = "ML-KEM-768 decapsulation failed";
// For the keys prepared once for repeated use. The functions that make them return NULL when
// memory runs out, so this can occur with a valid key.
inline constexpr char kKemPrepareFailed[] = "ML-KEM-768 key preparation failed";
inline constexpr char kSha256Unavailable[] = "SHA-256 unavailable";
inline constexpr char kHkdfExtractFailed[] = "HKDF extract failed";
inline constexpr char kHkdfExpandFailed[] = "HKDF expand failed";
// Names the OpenSSL call that failed. The AES-GCM texts below each name one step of the cipher, so
// a message shows how far the operation got.
inline constexpr char kCipherContextFailed[] = "EVP_CIPHER_CTX_new failed";
inline constexpr char kGcmInitFailed[] = "AES-GCM init failed";
inline constexpr char kGcmDecryptInitFailed[] = "AES-GCM decrypt init failed";
inline constexpr char kGcmIvLengthFailed[] = "AES-GCM IV len failed";
inline constexpr char kGcmKeyIvFailed[] = "AES-GCM key/IV failed";
inline constexpr char kGcmEncryptFailed[] = "AES-GCM encrypt failed";
inline constexpr char kGcmDecryptFailed[] = "AES-GCM decrypt failed";
inline constexpr char kGcmFinalFailed[] = "AES-GCM final failed";
// A different string from kTagFailed despite the similar name, so a comparison against one does
// not match the other.
inline constexpr char kGcmTagFailed[] = "AES-GCM tag failed";
inline constexpr char kGcmSetTagFailed[] = "AES-GCM set tag failed";

}  // namespace msg
}  // namespace yalm
