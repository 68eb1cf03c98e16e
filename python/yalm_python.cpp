// The Python module `yalm`: key functions, constants, and the Writer and
// Reader classes over the core library.
//
// Threads: the interpreter lock is released around the file and crypto work
// of the core (row groups, finalisation, opening, queries) so that other
// Python threads run meanwhile. Each Writer and Reader serialises its own
// calls with a mutex, always taken after the interpreter lock has been
// released, so no thread waits for a mutex while holding the interpreter
// lock. A query takes the interpreter lock back, mutex held, only to turn
// each row group into Python objects as it arrives; and a long query or
// write_batch takes it back briefly, on the main thread, to run the handlers
// of pending signals (Ctrl-C) between row groups and pages. Python code that
// runs then on the same thread and calls the same reader or writer gets an
// error instead of waiting for itself. Python objects are only touched with
// the interpreter lock held.
//
// This file is the module's entry: the docstrings, the argument intake of
// each function and method, and the registration. The rest is in binding/:
// conversion of values (convert, pack), query results (columns, lists,
// buffers), the classes (writer, reader), argument matching (call_args) and
// the process and signal checks (process).
#include <fcntl.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "binding/call_args.h"
#include "binding/convert.h"
#include "binding/errors.h"
#include "binding/process.h"
#include "binding/reader.h"
#include "binding/writer.h"
#include "yalm_crypto.h"
#include "yalm_journal.h"
#include "yalm_messages.h"
#include "yalm_parallel.h"
#include "yalm_types.h"
#include "yalm_utils.h"

namespace py = pybind11;
using namespace yalm_python;

namespace {

// Renames `source` to `target` unless `target` exists, atomically; 0 or the
// errno value. Where the file system cannot rename without replacing
// (EINVAL), a hard link to the new name, which fails if the name is taken,
// then the old name's removal do the same.
int rename_noreplace(const std::string& source, const std::string& target) {
    // AT_FDCWD for both names makes relative paths resolve against the current directory, as plain
    // rename() does. The kernel checks for the target and renames in one step, so no other process
    // can create the target between a test and the move.
    if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return 0;
    // EINVAL and ENOSYS (the kernel lacks the call) lead on to the link method; any other errno is
    // the answer. With the target present, renameat2 gives EEXIST, which is returned here and
    // which rename_noreplace_call turns into FileExistsError.
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // link() refuses an existing target with EEXIST, which keeps the no-replace rule without
    // renameat2. It has to come before the unlink: in the other order the file would for a moment
    // have no name at all.
    if (::link(source.c_str(), target.c_str()) != 0) return errno;
    // Between the two calls both names refer to the same file, so a process stopped at this point
    // leaves its content whole under either name.
    if (::unlink(source.c_str()) != 0) return errno;
    return 0;
}

// Text for help(), which register_writer joins with WRITER_JOURNAL_DOC into one docstring. The
// keywords beginning with an underscore that new_writer also takes are not described here, because
// they serve the package's own Python code.
const char* const WRITER_INIT_DOC = R"doc(
Create a YALM writer.

Args:
    path: Output file path (.yalm)
    column_names: List of column names
    column_types: List of types per column.
                  Structural: "int32", "int64", "float32", "float64", "date32", "string"
                  PQC (encrypted): always "string"
    pqc_columns: Column names to encrypt with ML-KEM-768 + AES-256-GCM
    public_key: ML-KEM-768 public key bytes (from keygen())
    key_id: 16-byte key ID (from generate_key_id())
    pqc_widths: Keyword only. Slot width in bytes (1 to 65535) per encrypted
                column, e.g. {"ssn": 16}; columns not named get 256. Every
                value of the column takes its width, whatever its length.
    pqc_modes: Keyword only. How each encrypted column is sealed, e.g.
               {"ssn": "page"}: "value" (the default) seals each value in
               a slot of its width; "page" packs a page's values (4096
               rows), compresses them when compression is on, and seals
               them as one message (a version 2.0 file).
    nullable: Keyword only. Names of the columns that may hold missing
              values: write_batch then takes None in them (elsewhere None
              is refused). A missing fixed-width value is stored as zero
              bytes, marked absent in the column's validity bitmap; reads
              give None (Arrow nulls, pandas missing values).
    threads: Keyword only. Threads that seal the encrypted pages, from 1 to
             1024; None (the default): OMP_NUM_THREADS when set, else one
             per core.

Example:
    pub, sec = yalm.keygen()
    kid = yalm.generate_key_id()
    writer = yalm.Writer(
        "customers.yalm",
        column_names=["id", "state", "ssn"],
        column_types=["int32", "string", "string"],
        pqc_columns=["ssn"],
        public_key=pub,
        key_id=kid
    )
    writer.write_batch({"id": [1,2,3], "state": ["CA","NY","TX"], "ssn": ["111","222","333"]}, 3)
    writer.close()
)doc";

// Only for this class used directly: the package's Writer, which writes
// under a temporary name, documents its own journal and durable instead.
const char* const WRITER_JOURNAL_DOC = R"doc(
Used directly (yalm.yalm.Writer), the writer keeps a crash-recovery journal
at PATH.yalm-journal while it writes, with a record after each row group;
close() removes it once the file is complete. After a crash,
yalm.recover(path) rebuilds the file from the row groups that were whole.

Keyword-only:
    durable: True flushes each row group and then its journal record
             (while the next row group is written), and the finished file,
             to stable storage (fsync); False (the default) does not.
)doc";

// The (schema position, op, [values]) form matters to callers of this class: reader_query passes
// the filter on as the Python object it received, without resolving column names or checking
// terms.
const char* const READER_QUERY_DOC = R"doc(
Query the file. Returns a dict of column_name -> list of values.

Args:
    columns: Optional list of the columns to return, in that order (default:
             every column, by the bytes of their names).
    filters: Optional filter as yalm.Reader.query() hands it over, checked
             there: a list of groups (ORed) of terms (ANDed), each
             (schema position, op, [values]). Terms on columns of every
             type are evaluated before anything is decrypted; "==" and "in"
             on an encrypted column decrypt it only for the rows the other
             terms keep, and the columns returned only for the rows that
             pass.

yalm.Reader.query() takes where= and filters= by column name.
)doc";

// The behaviour described here is carried out by PyYalmWriter::exit; writer_exit only matches the
// three arguments and passes back its result. A change there has to be reflected in this text.
const char* const WRITER_EXIT_DOC = R"doc(
Close the writer when a `with` block ends, also when the block raised: the
rows written so far are kept in a complete file. The block's exception is
never replaced; if closing fails too, that is added to it as a note.
)doc";

// The keys named here are a contract with Python callers, so a key added to or renamed in what
// PyYalmReader::info returns needs the same change in this text.
const char* const INFO_DOC = R"doc(
Describe the file without decrypting anything (no key needed): a dict with
"path", "version", "file_uuid" and "key_id" (hex), "kem_algorithm",
"total_rows", "columns" (as schema()), "row_groups" (per row group its
"index", "rows", "offset", "bytes", "section1_bytes", "section2_bytes",
"statistics" {column: {"min", "max"}} and "pqc_pages" {column: count}, which
names only the encrypted columns that have pages in the row group),
"pqc_pages" (the total), "sizes" (bytes of the file and of each part) and
"signature" (None for an unsigned file; for a signed one {"algorithm",
"key_id"}: the key ID of the verify key it names, not checked here).
"compression" is "zstd" for a file written with compression, else None.
)doc";


// Returns (public key, secret key) in that order; both are bytes objects, so a caller who swaps
// them gets no type error from Python. The work runs with the interpreter lock held.
py::tuple keygen() {
    std::vector<uint8_t> pk(yalm::crypto::ML_KEM_768_PK_LEN, 0);
    // kem_keygen receives bare pointers and no sizes, so both buffers must have their full length
    // before the call.
    std::vector<uint8_t> sk(yalm::crypto::ML_KEM_768_SK_LEN, 0);
    // The guard stands before kem_keygen fills sk, so the end of the scope is covered on every way
    // out, including an exception while the Python objects are built. The bytes object handed to
    // Python is a separate copy, which this guard does not reach.
    WipeOnExit wipe{sk};
    yalm::crypto::kem_keygen(pk.data(), sk.data());
    return py::make_tuple(vec_to_bytes(pk), vec_to_bytes(sk));
}

// generate_uuid writes through a bare pointer, so the array length has to match what it fills in.
// The length is given again when the bytes object is made, because a random ID may contain zero
// bytes and a plain C string would end at the first one.
py::bytes generate_key_id() {
    uint8_t kid[YALM_KEY_ID_LEN];
    yalm::generate_uuid(kid);
    return py::bytes(reinterpret_cast<const char*>(kid), sizeof(kid));
}

// pqc_widths: a mapping of column name to slot width. Messages name the
// column, never the value given.
std::map<std::string, uint32_t> slot_widths(const CallArgs& a, size_t i) {
    // An omitted argument and an explicit None both give an empty map, which leaves the columns at
    // their default width. Names are not compared with pqc_columns here; this function judges the
    // values alone.
    std::map<std::string, uint32_t> widths;
    if (!a.given(i) || a.get(i).is_none()) return widths;
    for (const auto& [name, value] : a.text_keyed(i)) {
        const std::string entry = "Writer(): pqc_widths[" + quoted(name) + "]";
        // In Python bool is a subclass of int, so True would otherwise pass as a width of 1.
        // PyIndex_Check then admits int and integer-like types that define __index__, and turns
        // away floats: 16 is accepted, 16.0 is a TypeError.
        if (PyBool_Check(value.ptr()) || !PyIndex_Check(value.ptr()))
            raise_type_error(entry + " must be an int, not " + type_name_of(value));
        // PyNumber_Index returns a new reference, which the steal takes over without raising the
        // count again. It is null when the object's own __index__ raised, and that Python
        // exception is then passed on as it is.
        auto index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
        if (!index) throw py::error_already_set();
        int overflow = 0;
        // An int too large for long long sets overflow to 1 or -1 and raises nothing, so the
        // caller gets the range message below instead of an OverflowError. For {"ssn": 2**80},
        // overflow is 1 and the result is a ValueError naming pqc_widths and the column.
        const long long width = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
        if (overflow != 0 || width < PQC_MIN_SLOT_BYTES || width > PQC_MAX_SLOT_BYTES)
            throw py::value_error(entry + " must be from " + std::to_string(PQC_MIN_SLOT_BYTES) + " to " +
                                  std::to_string(PQC_MAX_SLOT_BYTES));
        // The range check has already passed, so the narrowing to 32 bits cannot lose anything or
        // turn a negative number into a large one.
        widths[name] = static_cast<uint32_t>(width);
    }
    return widths;
}

// pqc_modes: a mapping of encrypted column name to "value" or "page".
std::map<std::string, YalmPqcMode> pqc_modes(const CallArgs& a, size_t i) {
    // Follows the same rule as slot_widths: omitted or None gives an empty map, and a column
    // without an entry keeps the default mode.
    std::map<std::string, YalmPqcMode> modes;
    if (!a.given(i) || a.get(i).is_none()) return modes;
    for (const auto& [name, value] : a.text_keyed(i)) {
        const std::string entry = "Writer(): pqc_modes[" + quoted(name) + "]";
        // The type is tested before the cast so that the error names the column and the type
        // received. A wrong type is a TypeError, a wrong word a ValueError.
        if (!PyUnicode_Check(value.ptr())) raise_type_error(entry + " must be str, not " + type_name_of(value));
        const std::string mode = py::cast<std::string>(value);
        // The comparison is exact, so "Page" or "page " is refused. The message lists the two
        // accepted words and leaves out the one given.
        if (mode != "value" && mode != "page") throw py::value_error(entry + " must be 'value' or 'page'");
        // The test above leaves just two possible words, which is why a plain two-way choice is
        // enough. A third mode needs a change in both lines, or it would be taken silently as
        // VALUE.
        modes[name] = mode == "page" ? YalmPqcMode::PAGE : YalmPqcMode::VALUE;
    }
    return modes;
}

// nullable: column names as str (a name given as bytes is refused rather
// than decoded, so that it cannot reach a message).
std::vector<std::string> nullable_columns(const CallArgs& a, size_t i) {
    // Without the argument no column is nullable, and write_batch then refuses None everywhere.
    if (!a.given(i) || a.get(i).is_none()) return {};
    const py::object value = a.get(i);
    // A str is itself a sequence of str, so nullable="ssn" would be read as the three columns "s",
    // "s" and "n". Bytes and bytearray are refused with it, before anything tries to decode them.
    if (PyBytes_Check(value.ptr()) || PyByteArray_Check(value.ptr()) || PyUnicode_Check(value.ptr()))
        raise_type_error("Writer(): nullable must be a list of column names, not " + type_name_of(value));
    // Lists and tuples are checked item by item so that the error can give the position: ["id",
    // b"ssn"] fails with nullable[1]. Other collections, such as a set, have no stable position to
    // report and go straight to the general conversion.
    if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) {
        const auto items = py::reinterpret_borrow<py::sequence>(value);
        for (size_t k = 0; k < items.size(); ++k) {
            const py::object item = items[k];
            if (!PyUnicode_Check(item.ptr()))
                raise_type_error("Writer(): nullable[" + std::to_string(k) + "] must be str, not " +
                                 type_name_of(item));
        }
    }
    // The true flag admits unordered collections, as for pqc_columns in new_writer, since the
    // order of nullable names has no meaning.
    return a.texts(i, true);
}

// threads=: a count from 1 to yalm::kMaxThreads, or None for the parallel
// setting (OMP_NUM_THREADS, else one per core).
unsigned thread_count(const CallArgs& a, size_t i, const char* function) {
    // 0 stands for the parallel setting inside the options. A caller cannot pass it by hand,
    // because the range check below refuses 0, so the two meanings never mix.
    if (a.get(i).is_none()) return 0;
    // Without this test threads=True would be accepted as one thread, bool being a kind of int in
    // Python.
    if (PyBool_Check(a.get(i).ptr())) a.wrong_type(i, "int or None");
    const auto n = a.as<long long>(i, "int or None", false);
    // The limit is cast to long long so that the comparison is signed; against an unsigned limit a
    // negative count could be converted to a huge number. The value appears in the message, unlike
    // those for the column settings, as it tells nothing about the data.
    if (n < 1 || n > static_cast<long long>(yalm::kMaxThreads))
        throw py::value_error(std::string(function) + "(): threads must be from 1 to " +
                              std::to_string(yalm::kMaxThreads) + " or None, not " + std::to_string(n));
    return static_cast<unsigned>(n);
}

// The package's Writer passes what it checked of its compression= and
// compression_level= (a codec name and a level, checked again by the core)
// and of its signing_key= (bytes, copied by the core) as _compression and
// _signing_key.
YalmWriterOptions writer_options(const CallArgs& a, size_t compression, size_t signing_key) {
    // Starts from the default options and changes a field only when its argument is present and
    // not None. new_writer adds threads and metadata to the returned struct afterwards.
    YalmWriterOptions options;
    if (a.given(compression) && !a.get(compression).is_none()) {
        const auto codec = a.as<std::pair<std::string, int>>(compression, "a (codec, level) pair");
        // An unknown codec or a bad level is a mistake in an argument, so the core's runtime_error
        // is given to Python as a ValueError with the same text. The try block holds nothing else,
        // so errors from other steps keep their own type.
        try {
            options.compression = yalm::compression::named_compression(codec.first, codec.second);
        } catch (const std::runtime_error& e) {
            throw py::value_error(e.what());
        }
    }
    if (a.given(signing_key) && !a.get(signing_key).is_none()) {
        PyObject* key = a.get(signing_key).ptr();
        // Only bytes and its subclasses pass. A bytearray could be changed or resized by other
        // Python code while the options still point into it; a bytes object keeps its content and
        // its address.
        if (!PyBytes_Check(key)) a.wrong_type(signing_key, "bytes");
        // A view of the bytes object, which outlives the writer's construction.
        options.signing_key = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(key));
        // The pointer and the length travel together and neither owns the key, so these options
        // must not be kept beyond the call that supplied the bytes object. The length is not
        // judged here.
        options.signing_key_len = static_cast<size_t>(PyBytes_GET_SIZE(key));
    }
    return options;
}

// Turns the Python call into a PyYalmWriter: the arguments are matched by name and position, each
// is converted with its own checks, and the constructor runs last. A refused argument therefore
// raises before a writer exists.
std::unique_ptr<PyYalmWriter> new_writer(const py::args& args, const py::kwargs& kwargs) {
    // The place in this table is the index used below: path is 0, threads 12, pqc_modes 13,
    // _metadata 14. Add new parameters at the end, or the later indices shift. The first flag
    // marks a required argument, the second a keyword-only one. The 0 after args says that no
    // leading argument is skipped; methods pass 1 for self.
    const CallArgs a("Writer",
                     Params{{"path", true}, {"column_names", true}, {"column_types", true}, {"pqc_columns", true},
                            {"public_key", true}, {"key_id", true}, {"pqc_widths", false, true},
                            {"nullable", false, true}, {"durable", false, true}, {"_fd", false, true},
                            {"_compression", false, true}, {"_signing_key", false, true}, {"threads", false, true},
                            {"pqc_modes", false, true},
                            {"_metadata", false, true}},
                     args, 0, kwargs);
    const std::string path = a.text(0);
    // Names and types pair up by position, so an unordered collection (a
    // set) is refused rather than converted.
    const std::vector<std::string> names = a.texts(1, false);
    // Read with the same false flag as the names, since entry k here is the type of name k.
    const std::vector<std::string> types = a.texts(2, false);
    // These names are looked up and not paired with anything by position, so a set is accepted
    // here.
    const std::vector<std::string> pqc_columns = a.texts(3, true);
    const auto public_key = a.as<py::bytes>(4, "bytes");
    const auto key_id = a.as<py::bytes>(5, "bytes");
    const std::map<std::string, uint32_t> widths = slot_widths(a, 6);
    const std::vector<std::string> nullable = nullable_columns(a, 7);
    // given() is asked first, so an omitted durable is false without any conversion being tried.
    const bool durable = a.given(8) && a.as<bool>(8, "bool", false);
    // The package's Writer passes the descriptor of the temporary it created.
    const int fd = a.given(9) && !a.get(9).is_none() ? a.integer<int>(9) : -1;
    // This has to come before the lines that set threads and metadata, because it returns a whole
    // struct and would overwrite what they stored.
    YalmWriterOptions options = writer_options(a, 10, 11);
    if (a.given(12)) options.threads = thread_count(a, 12, "Writer");
    // The metadata block's payload, opaque to the core (None: no block).
    if (a.given(14) && !a.get(14).is_none()) {
        // The conversion from bytes uses the object's length, so zero bytes in the payload are
        // kept. Unlike the signing key, which is a view, the metadata is copied into the options
        // and does not depend on the Python object.
        const std::string payload = a.as<py::bytes>(14, "bytes");
        options.metadata.assign(payload.begin(), payload.end());
    }
    // pqc_modes is evaluated as an argument of this call, so a bad mode is still refused before
    // the constructor starts. The options may hold a pointer into the _signing_key bytes object,
    // which kwargs keeps alive until this function returns.
    return std::make_unique<PyYalmWriter>(path, names, types, pqc_columns, public_key, key_id, widths,
                                          nullable, durable, fd, options, pqc_modes(a, 13));
}

// self is taken from args first and then skipped by the 1 given to CallArgs, so index 0 is columns
// and not the writer. The other methods with arguments follow the same pattern.
void writer_write_batch(const py::args& args, const py::kwargs& kwargs) {
    PyYalmWriter& w = self_as<PyYalmWriter>(args, "write_batch", "Writer");
    const CallArgs a("write_batch", Params{{"columns", true}, {"num_rows", true}}, args, 1, kwargs);
    // The map holds a counted reference to each column object. The columns therefore stay alive
    // for the whole call, even if another Python thread changes the caller's dict while the
    // interpreter lock is released.
    const std::map<std::string, py::object> columns = a.text_keyed(0);
    const size_t num_rows = a.integer<size_t>(1);
    w.write_batch(columns, num_rows);
}

void writer_discard(const py::args& args, const py::kwargs& kwargs) {
    PyYalmWriter& w = self_as<PyYalmWriter>(args, "_discard", "Writer");
    const CallArgs a("_discard", Params{{"error", false}, {"shown_path", false}}, args, 1, kwargs);
    // An optional keeps "no error to report" apart from an error with some text; None and an
    // omitted argument both leave it unset.
    std::optional<std::string> error;
    if (a.given(0) && !a.get(0).is_none()) error = a.text(0);
    // The package writes under a temporary name, so it can give the name its user knows for the
    // report. Without one the writer's own path is used.
    const std::string shown_path = a.given(1) && !a.get(1).is_none() ? a.text(1) : w.raw_path();
    w.discard(error, shown_path);
}

bool writer_exit(const py::args& args, const py::kwargs& kwargs) {
    PyYalmWriter& w = self_as<PyYalmWriter>(args, "__exit__", "Writer");
    const CallArgs a("__exit__", Params{{"exc_type", true}, {"exc", true}, {"traceback", true}}, args, 1, kwargs);
    // Python suppresses the block's exception when __exit__ returns a true value, so what exit
    // returns here decides whether the caller sees it.
    return w.exit(a.get(0), a.get(1), a.get(2));
}

// The options are converted before the path is read and the reader is built, so a bad thread count
// is reported without the file being opened.
std::unique_ptr<PyYalmReader> new_reader(const py::args& args, const py::kwargs& kwargs) {
    const CallArgs a("Reader", Params{{"path", true}, {"max_decoded_bytes", false, true}, {"threads", false, true}},
                     args, 0, kwargs);
    YalmReaderOptions options;
    // When the argument is omitted the field keeps the default from YalmReaderOptions, so the
    // default is defined in one place.
    if (a.given(1)) options.max_decoded_bytes = a.as<uint64_t>(1, "int");
    if (a.given(2)) options.threads = thread_count(a, 2, "Reader");
    return std::make_unique<PyYalmReader>(a.text(0), options);
}

void reader_set_secret_key(const py::args& args, const py::kwargs& kwargs) {
    PyYalmReader& r = self_as<PyYalmReader>(args, "set_secret_key", "Reader");
    const CallArgs a("set_secret_key", Params{{"secret_key", true}}, args, 1, kwargs);
    // The key stays in the caller's bytes object and is passed as a reference to it. Converting it
    // to a std::string here would leave a further copy of the secret in memory that nothing wipes.
    r.set_secret_key(a.as<py::bytes>(0, "bytes"));
}

py::dict reader_query(const py::args& args, const py::kwargs& kwargs) {
    PyYalmReader& r = self_as<PyYalmReader>(args, "query", "Reader");
    const CallArgs a("query", Params{{"columns", false}, {"filters", false, true}}, args, 1, kwargs);
    // Both arguments go on as Python objects, with None for no selection and no filter; their
    // meaning is worked out in PyYalmReader::query.
    return r.query(a.get(0), a.get(1));
}

py::tuple reader_query_arrays(const py::args& args, const py::kwargs& kwargs) {
    PyYalmReader& r = self_as<PyYalmReader>(args, "_query_arrays", "Reader");
    const CallArgs a("_query_arrays",
                     Params{{"columns", true}, {"row_groups", true}, {"strings_as_buffers", true},
                            {"filters", false, true}},
                     args, 1, kwargs);
    // None becomes an empty optional, while an empty list becomes a present but empty vector. The
    // two reach query_arrays as different requests: no restriction to row groups, and a selection
    // of none.
    const auto row_groups = a.as<std::optional<std::vector<uint32_t>>>(1, "a list of int or None");
    const bool strings_as_buffers = a.as<bool>(2, "bool");
    return r.query_arrays(a.get(0), row_groups, strings_as_buffers, a.get(3));
}

py::list reader_row_groups_passing(const py::args& args, const py::kwargs& kwargs) {
    PyYalmReader& r = self_as<PyYalmReader>(args, "_row_groups_passing", "Reader");
    const CallArgs a("_row_groups_passing", Params{{"filters", true}}, args, 1, kwargs);
    // The filter is required here, unlike in query, because the question has no meaning without
    // one. It is handed on unchecked, in the same form as the filters of query.
    return r.row_groups_passing(a.get(0));
}

bool reader_exit(const py::args& args, const py::kwargs& kwargs) {
    PyYalmReader& r = self_as<PyYalmReader>(args, "__exit__", "Reader");
    // The object is built only for its checks and then dropped. This comes before close(), so a
    // call with the wrong number of arguments raises and leaves the reader open.
    CallArgs("__exit__", Params{{"exc_type", true}, {"exc", true}, {"traceback", true}}, args, 1, kwargs);
    r.close();
    // False lets an exception from the `with` block continue to the caller.
    return false;
}

// A docstring: the signature line that help() shows (every callable takes
// (*args, **kwargs), so it is written here, as the library used to render
// it from the parameter types), then the text.
std::string doc(const std::string& signature, const char* text = nullptr) {
    // Gives "f() -> int\n" without a text, and "f() -> int\n\nCount.\n" with the text "Count.".
    // Callers pass c_str() of this temporary, which works because pybind11 copies the docstring
    // while it registers the function.
    return signature + "\n" + (text ? "\n" + std::string(text) + "\n" : "");
}

// A method of `Self` that takes no argument: a call with any is refused in
// the class's own words, then `method` runs on the instance.
template <typename Self, typename Method>
auto without_args(const char* name, const char* cls, Method method) {
    // The lambda keeps the two pointers and not copies of the strings, and it lives as long as the
    // registered function. name and cls must therefore be string literals or otherwise last as
    // long as the module.
    return [name, cls, method](const py::args& args, const py::kwargs& kwargs) {
        // no_args runs first, as it supplies the instance, so a refused call never reaches the
        // method. std::invoke accepts the member function pointer with a reference to the object,
        // and a void method works too, since returning a void expression is allowed.
        return std::invoke(method, no_args<Self>(name, cls, args, kwargs));
    };
}

// Ties the type to the class name used in error messages, so a registration cannot combine one
// class with the other's wording. The result also serves as a property getter: Python calls a
// getter with self alone, which is just what no_args expects.
template <typename Method>
auto writer_method(const char* name, Method method) {
    return without_args<PyYalmWriter>(name, "Writer", method);
}

template <typename Method>
auto reader_method(const char* name, Method method) {
    return without_args<PyYalmReader>(name, "Reader", method);
}

// The check recovery makes between records: the signal check, after a call
// of `each_record` when one is given (for tests, so that an interruption can
// be made to come at a chosen record).
std::function<void()> signal_check_after(const py::object& each_record) {
    // Without a hook the plain function is returned, so an ordinary recovery makes no extra Python
    // call between records.
    if (each_record.is_none()) return check_signals;
    // Captured by reference on purpose: copying the std::function would otherwise copy a Python
    // reference and change its count without the interpreter lock. In return the object must
    // outlive the function, which holds in recover_file_call, where each_record is a local
    // declared before check.
    return [&each_record] {
        {
            // Recovery runs with the interpreter lock released, so it is taken back for the Python
            // call. The inner braces end that hold, after the call's result has been destroyed, so
            // check_signals starts without the lock here just as it does when no hook is given.
            py::gil_scoped_acquire acquire;
            each_record();
        }
        check_signals();
    };
}

// Builds Python objects, so it must run with the interpreter lock held; recover_file_call calls it
// after its release block has ended. The keys are what Python callers read, so renaming a field of
// the result does not rename its key.
py::dict recovery_counts(const yalm::RecoveryResult& r) {
    py::dict out;
    out["row_groups"] = r.row_groups;
    out["rows"] = r.rows;
    out["file_bytes_before"] = r.file_bytes_before;
    out["data_end"] = r.data_end;
    out["file_bytes"] = r.file_bytes;
    out["records_dropped"] = r.records_dropped;
    out["journal_bytes_ignored"] = r.journal_bytes_ignored;
    out["largest_journal_read"] = r.largest_journal_read;
    return out;
}

py::dict recover_file_call(const py::args& args, const py::kwargs& kwargs) {
    const CallArgs a("_recover_file",
                     Params{{"path", true}, {"journal", true}, {"signing_key", false}, {"fd", false, true},
                            {"journal_fd", false, true}, {"each_record", false, true}},
                     args, 0, kwargs);
    const std::string path = a.text(0);
    const std::string journal = a.text(1);
    // A C path ends at the first zero byte, so "a.yalm\0x" would open "a.yalm". Both paths are
    // refused before any file is touched, and even when descriptors are given.
    refuse_nul_in_path(path);
    refuse_nul_in_path(journal);
    // Bytes are immutable and held by the call: read in place without
    // the interpreter lock.
    const py::bytes key = a.get(2).is_none() ? py::bytes() : a.as<py::bytes>(2, "bytes", false);
    // A null pointer means that no key was given and the file is to be left unsigned, so the
    // decision does not depend on the length.
    const uint8_t* signing_key =
        a.get(2).is_none() ? nullptr : reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(key.ptr()));
    const size_t signing_key_len = a.get(2).is_none() ? 0 : static_cast<size_t>(PyBytes_GET_SIZE(key.ptr()));
    // -1 marks an absent descriptor, as in new_writer; 0 cannot, because it is a valid descriptor.
    const int fd = a.get(3).is_none() ? -1 : a.integer<int>(3);
    const int journal_fd = a.get(4).is_none() ? -1 : a.integer<int>(4);
    // Held outside the release block for two reasons: the function below refers to it, and its
    // reference has to be given up with the interpreter lock held.
    const py::object each_record = a.get(5);
    const std::function<void()> check = signal_check_after(each_record);
    // Declared outside the block so that the counts are still there once the interpreter lock is
    // back and the dict can be built.
    yalm::RecoveryResult r;
    {
        // From here to the closing brace no Python object may be touched except through the check,
        // which takes the lock itself. If recovery throws, the destructor takes the lock back
        // during unwinding, before pybind11 turns the exception into a Python one.
        py::gil_scoped_release release;
        // The descriptors are used as a pair: with fd=5 and journal_fd=None, journal_fd is -1 and
        // the call that opens by path and journal name is chosen.
        r = fd >= 0 && journal_fd >= 0
                ? yalm::recover_file(fd, journal_fd, path, signing_key, signing_key_len, check)
                : yalm::recover_file(path, journal, signing_key, signing_key_len, check);
    }
    return recovery_counts(r);
}

void rename_noreplace_call(const py::args& args, const py::kwargs& kwargs) {
    const CallArgs a("_rename_noreplace", Params{{"source", true}, {"target", true}}, args, 0, kwargs);
    const std::string source = a.text(0);
    const std::string target = a.text(1);
    refuse_nul_in_path(source);
    refuse_nul_in_path(target);
    // The result travels in a local variable because taking the interpreter lock back at the end
    // of the block may itself change errno.
    int error = 0;
    {
        py::gil_scoped_release release;
        error = rename_noreplace(source, target);
    }
    if (error != 0) {
        // PyErr_SetFromErrnoWithFilename reads the global errno, so it is restored immediately
        // before that call. OSError then picks its subclass from the number: EEXIST gives
        // FileExistsError, ENOENT gives FileNotFoundError. The exception names the target, also
        // when the source was the cause.
        errno = error;
        PyErr_SetFromErrnoWithFilename(PyExc_OSError, target.c_str());
        throw py::error_already_set();
    }
}

// Each callable takes (*args, **kwargs) and matches them through CallArgs, so the signature in its
// docstring is plain text. When a Params list changes, the text beside it has to be changed by
// hand.
void register_functions(py::module_& m) {
    m.def(
        "_interrupt_at_check",
        [](const py::args& args, const py::kwargs& kwargs) {
            const CallArgs a("_interrupt_at_check", Params{{"check", true}}, args, 0, kwargs);
            interrupt_at_check(a.as<uint64_t>(0, "int"));
        },
        doc("_interrupt_at_check(check: int) -> None",
            "Test hook: the check-th signal check from now (1 the first) raises SIGINT; 0: none. Restarts the count.")
            .c_str());
    // Together with _interrupt_at_check this lets a test cover every check: arm with 0, run the
    // operation, read the count, say 5, then repeat it armed with 1 to 5.
    m.def(
        "_checks_made",
        [](const py::args& args, const py::kwargs& kwargs) {
            CallArgs("_checks_made", Params{}, args, 0, kwargs);
            return checks_made();
        },
        doc("_checks_made() -> int", "Test hook: the signal checks made since _interrupt_at_check.").c_str());
    m.def(
        "_fault_at_flush_point",
        [](const py::args& args, const py::kwargs& kwargs) {
            const CallArgs a("_fault_at_flush_point", Params{{"point", true}, {"error", true}}, args, 0, kwargs);
            fault_at_flush_point(a.as<uint64_t>(0, "int"), a.as<int>(1, "int"));
        },
        doc("_fault_at_flush_point(point: int, error: int) -> None",
            "Test hook: the point-th journal step from now (1 the first) fails with errno `error`, or with 0 kills "
            "the process (SIGKILL) there; point 0: none. Restarts the count.")
            .c_str());
    // The counterpart of _checks_made for journal steps: a run armed with point 0 gives the number
    // of points at which a later run can be made to fail.
    m.def(
        "_flush_points_made",
        [](const py::args& args, const py::kwargs& kwargs) {
            CallArgs("_flush_points_made", Params{}, args, 0, kwargs);
            return flush_points_made();
        },
        doc("_flush_points_made() -> int", "Test hook: the journal steps made since _fault_at_flush_point.").c_str());
    // The empty Params list makes CallArgs refuse any argument before a key pair is generated;
    // generate_key_id does the same.
    m.def(
        "keygen",
        [](const py::args& args, const py::kwargs& kwargs) {
            CallArgs("keygen", Params{}, args, 0, kwargs);
            return keygen();
        },
        doc("keygen() -> tuple", "Generate an ML-KEM-768 keypair.\nReturns (public_key_bytes, secret_key_bytes)").c_str());
    m.def(
        "generate_key_id",
        [](const py::args& args, const py::kwargs& kwargs) {
            CallArgs("generate_key_id", Params{}, args, 0, kwargs);
            return generate_key_id();
        },
        doc("generate_key_id() -> bytes", "Generate a random 16-byte key ID").c_str());
    // Python callers get a dict from the RecoveryResult through recovery_counts, so the C++ struct
    // needs no registration of its own.
    m.def(
        "_recover_file", &recover_file_call,
        doc("_recover_file(path: str, journal: str, signing_key: bytes | None = None, *, fd: int | None = None, "
            "journal_fd: int | None = None, each_record: collections.abc.Callable[[], object] | None = None) -> dict",
            "Complete the partial file at path from its crash-recovery journal, in place\n"
            "(see yalm.recover), signed with signing_key when given, else unsigned; returns\n"
            "counts of what was kept and dropped. With fd and journal_fd (descriptors of both,\n"
            "the file's read-write), neither is opened by name. Ctrl-C is honoured between\n"
            "records; each_record, for tests, is called before each.")
            .c_str());
    m.def(
        "_rename_noreplace", &rename_noreplace_call,
        doc("_rename_noreplace(source: str, target: str) -> None",
            "Rename source to target unless target exists (FileExistsError), in one step: a\n"
            "file that appears at target meanwhile is never replaced.")
            .c_str());
}

void register_writer(py::module_& m) {
    // The prefix comes from the module's actual name, so a module imported as yalm.yalm shows
    // yalm.yalm.Writer in help() and not a name fixed here.
    const std::string W = m.attr("__name__").cast<std::string>() + ".Writer";
    // The class uses pybind11's default holder, a unique_ptr, which is what new_writer returns.
    // The Python object thus owns the writer, and deleting it runs the C++ destructor.
    py::class_<PyYalmWriter> writer(m, "Writer",
                                    "Writes one .yalm file: one row group per write_batch(), finalized by close(),\n"
                                    "at the end of a `with` block, or when the writer is deleted.");
    // Methods with arguments are registered through their own function, those without through
    // writer_method. The names beginning with an underscore are for the package's Python code. The
    // two properties have two texts each: one on the getter with its signature, one on the
    // property, which help() shows.
    writer
        .def(py::init([](const py::args& args, const py::kwargs& kwargs) { return new_writer(args, kwargs); }),
             doc("__init__(self: " + W +
                     ", path: str, column_names: list[str], column_types: list[str], "
                     "pqc_columns: collections.abc.Sequence[str], public_key: bytes, key_id: bytes, *, "
                     "pqc_widths: collections.abc.Mapping[str, typing.SupportsIndex] | None = None, "
                     "nullable: collections.abc.Sequence[str] | None = None, durable: bool = False, "
                     "threads: int | None = None) -> None",
                 (std::string(WRITER_INIT_DOC) + WRITER_JOURNAL_DOC).c_str())
                 .c_str())
        .def("write_batch", &writer_write_batch,
             doc("write_batch(self: " + W +
                     ", columns: collections.abc.Mapping[str, object], "
                     "num_rows: typing.SupportsInt | typing.SupportsIndex) -> None",
                 "Write a batch of rows. columns is a dict of name -> list.")
                 .c_str())
        .def(
            "close", writer_method("close", &PyYalmWriter::close),
            doc("close(self: " + W + ") -> None", "Finalize and close the file.").c_str())
        .def("_discard", &writer_discard,
             doc("_discard(self: " + W + ", error: str | None = None, shown_path: str | None = None) -> None",
                 "Close the file without finalizing it, for a file that is to be removed; an error\n"
                 "given is reported as the destructor reports a failed finalization, naming the\n"
                 "writer by shown_path (default: its path).")
                 .c_str())
        .def(
            "_keep_journal", writer_method("_keep_journal", &PyYalmWriter::keep_journal),
            doc("_keep_journal(self: " + W + ") -> None",
                "Leave the journal in place when the file is finalized, for a caller that renames\n"
                "the file into place and removes the journal after.")
                .c_str())
        .def(
            "__enter__", [](const py::args& args, const py::kwargs& kwargs) { return enter("Writer", args, kwargs); },
            doc("__enter__(self: object) -> object", "Return the writer itself.").c_str())
        .def("__exit__", &writer_exit,
             doc("__exit__(self: " + W + ", exc_type: object, exc: object, traceback: object) -> bool",
                 WRITER_EXIT_DOC)
                 .c_str())
        .def(
            "__repr__", writer_method("__repr__", &PyYalmWriter::repr),
            doc("__repr__(self: " + W + ") -> str").c_str())
        .def_property_readonly(
            "path",
            py::cpp_function(writer_method("path", &PyYalmWriter::path),
                             doc("(arg0: " + W + ") -> str").c_str()),
            "The path the writer was opened with.")
        .def_property_readonly(
            "closed",
            py::cpp_function(writer_method("closed", &PyYalmWriter::closed),
                             doc("(arg0: " + W + ") -> bool").c_str()),
            "True once the file has been finalized.");
}

// The Reader class's constructor and the methods that read.
void add_reader_queries(py::class_<PyYalmReader>& reader, const std::string& R) {
    // Adds to the class object that register_reader created, which is why it is passed by
    // reference. The signatures use R, the full class name, while the names given to reader_method
    // are the ones that appear in argument errors; a renamed method needs all its strings changed.
    reader
        .def(py::init([](const py::args& args, const py::kwargs& kwargs) { return new_reader(args, kwargs); }),
             doc("__init__(self: " + R + ", path: str, *, max_decoded_bytes: int = 0, threads: int | None = None) -> None",
                 "Open a .yalm file for reading. max_decoded_bytes: the most bytes one query may\n"
                 "decompress (0: no cap); threads: the threads a query runs on (None: OMP_NUM_THREADS\n"
                 "when set, else one per core); see yalm.Reader.")
                 .c_str())
        .def("set_secret_key", &reader_set_secret_key,
             doc("set_secret_key(self: " + R + ", secret_key: bytes) -> None",
                 "Provide the ML-KEM-768 secret key for PQC column decryption.")
                 .c_str())
        .def(
            "total_rows", reader_method("total_rows", &PyYalmReader::total_rows),
            doc("total_rows(self: " + R + ") -> int", "Total number of rows in the file.").c_str())
        .def(
            "schema", reader_method("schema", &PyYalmReader::schema),
            doc("schema(self: " + R + ") -> list", "Return schema as a list of column dicts.").c_str())
        .def("query", &reader_query,
             doc("query(self: " + R + ", columns: object = None, *, filters: object = None) -> dict", READER_QUERY_DOC)
                 .c_str())
        .def("_row_groups_passing", &reader_row_groups_passing,
            doc("_row_groups_passing(self: " + R + ", filters: object) -> list",
                "Positions of the row groups whose statistics do not rule out a checked filter.")
                .c_str())
        .def(
            "_last_scan", reader_method("_last_scan", &PyYalmReader::last_scan),
            doc("_last_scan(self: " + R + ") -> dict",
                "What the last query skipped by statistics, decrypted and decompressed:\n"
                "{\"row_groups_skipped\", \"values_decrypted\", \"blocks_decoded\" (blocks of compressed\n"
                "chunks), \"bytes_decoded\"}.")
                .c_str())
        .def(
            "read_structural", reader_method("read_structural", &PyYalmReader::read_structural),
            doc("read_structural(self: " + R + ") -> dict", "Read only structural (unencrypted) columns at full speed.")
                .c_str())
        .def("_query_arrays", &reader_query_arrays,
             doc("_query_arrays(self: " + R +
                     ", columns: object, row_groups: "
                     "collections.abc.Sequence[typing.SupportsInt | typing.SupportsIndex] | None, "
                     "strings_as_buffers: bool, *, filters: object = None) -> tuple",
                 "Query for the data-frame conversions: (row count, one bytearray, pair of bytearrays\n"
                 "(string offsets and bytes) or list per column).")
                 .c_str())
        .def(
            "_metadata_payload", reader_method("_metadata_payload", &PyYalmReader::metadata_payload),
            doc("_metadata_payload(self: " + R + ") -> bytes | None",
                "The metadata block's payload as stored, or None when the file has no block.")
                .c_str())
        .def(
            "info", reader_method("info", &PyYalmReader::info),
            doc("info(self: " + R + ") -> dict", INFO_DOC).c_str());
}

// close(), the context manager, repr and the properties of the Reader class.
void add_reader_lifecycle(py::class_<PyYalmReader>& reader, const std::string& R) {
    // The same arrangement as for the Writer, with one difference: __exit__ goes through
    // reader_exit, which closes and always returns false, since a reader has no unfinished output
    // to complete.
    reader
        .def(
            "close", reader_method("close", &PyYalmReader::close),
            doc("close(self: " + R + ") -> None", "Close the file and wipe the secret key from memory.").c_str())
        .def(
            "__enter__", [](const py::args& args, const py::kwargs& kwargs) { return enter("Reader", args, kwargs); },
            doc("__enter__(self: object) -> object", "Return the reader itself.").c_str())
        .def("__exit__", &reader_exit,
             doc("__exit__(self: " + R + ", exc_type: object, exc: object, traceback: object) -> bool",
                 "Close the reader.")
                 .c_str())
        .def(
            "__repr__", reader_method("__repr__", &PyYalmReader::repr),
            doc("__repr__(self: " + R + ") -> str").c_str())
        .def_property_readonly(
            "path",
            py::cpp_function(reader_method("path", &PyYalmReader::path),
                             doc("(arg0: " + R + ") -> str").c_str()),
            "The path the reader was opened with.")
        .def_property_readonly(
            "closed",
            py::cpp_function(reader_method("closed", &PyYalmReader::closed),
                             doc("(arg0: " + R + ") -> bool").c_str()),
            "True once close() has been called.");
}

// The class has to exist before methods can be added, so it is created here and then passed to the
// two helpers. They add different names, so their order does not matter.
void register_reader(py::module_& m) {
    const std::string R = m.attr("__name__").cast<std::string>() + ".Reader";
    py::class_<PyYalmReader> reader(m, "Reader",
                                    "Reads one .yalm file: schema, row count, queries (dicts of lists, pandas,\n"
                                    "Arrow) and layout; close() or the end of a `with` block releases the file\n"
                                    "and wipes the secret key.");
    add_reader_queries(reader, R);
    add_reader_lifecycle(reader, R);
}

// These are copies made at import: assigning to one in Python changes nothing in the limits the
// C++ code applies. Taking them from the core's constants spares the Python code its own copies of
// the numbers.
void register_constants(py::module_& m) {
    m.attr("ML_KEM_768_PK_LEN") = py::int_(static_cast<int64_t>(yalm::crypto::ML_KEM_768_PK_LEN));
    m.attr("ML_KEM_768_SK_LEN") = py::int_(static_cast<int64_t>(yalm::crypto::ML_KEM_768_SK_LEN));
    m.attr("ROWS_PER_PAGE") = py::int_(static_cast<int64_t>(YALM_ROWS_PER_PAGE));
    m.attr("ROWS_PER_RG") = py::int_(static_cast<int64_t>(YALM_ROWS_PER_ROW_GROUP));
    // For the pure-Python part of the package and the benchmark.
    m.attr("_KEY_ID_LEN") = py::int_(YALM_KEY_ID_LEN);
    // Taken from PQC_SLOT_BYTES, which is a separate constant from the smallest and largest widths
    // exported next.
    m.attr("_MAX_VALUE_BYTES") = py::int_(PQC_SLOT_BYTES);
    // This and the next line are the same bounds that slot_widths tests, so a check made in Python
    // with them agrees with the one made here.
    m.attr("_MIN_SLOT_BYTES") = py::int_(PQC_MIN_SLOT_BYTES);
    m.attr("_MAX_SLOT_BYTES") = py::int_(PQC_MAX_SLOT_BYTES);
    // Python code that builds or looks for a journal's name uses the core's own suffix, so both
    // sides always mean the same file.
    m.attr("_JOURNAL_SUFFIX") = py::str(yalm::kJournalSuffix);
    // The reader's refusal of an encrypted column without the key, and its
    // wording for the functions that take the key as secret_key=.
    m.attr("_NEEDS_SECRET_KEY") = py::str(yalm::msg::kNeedsSecretKey);
    // Exporting both texts keeps a single source for the wording, so Python code that raises or
    // recognises the refusal follows a change in the core.
    m.attr("_NEEDS_SECRET_KEY_ARGUMENT") = py::str(yalm::msg::kNeedsSecretKeyArgument);
    m.attr("_JOURNAL_HEADER_SIZE") = py::int_(yalm::kJournalHeaderSize);
}

}  // namespace

// Declared outside the unnamed namespace: inside it they would have internal linkage and could not
// be linked to definitions in other sources.
void register_signing(py::module_& m);  // python/yalm_signing.cpp
void register_rekey(py::module_& m);    // python/yalm_rekey.cpp
void register_facts(py::module_& m);    // python/yalm_facts.cpp

// Runs at import with the interpreter lock held. The name in the macro forms the entry point
// Python looks up, so it must match the file name of the built extension module.
PYBIND11_MODULE(yalm, m) {
    // CPython runs signal handlers on the main thread alone, so the signal check has to know which
    // one that is. It is asked of threading instead of taking the current thread, because the
    // module may be imported from another one.
    set_signal_thread(py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>());
    // In a forked child the thread that forked is the main thread.
    py::module_::import("os").attr("register_at_fork")(
        py::arg("after_in_child") = py::cpp_function([] { set_signal_thread(PyThread_get_thread_ident()); }));

    // The setting lasts as long as this object and is restored by its destructor, so it has to be
    // created before the first registration and stay in scope until the last.
    py::options options;
    // Without this pybind11 would add its own (*args, **kwargs) line to every docstring, next to
    // the signature that doc() writes.
    options.disable_function_signatures();

    m.doc() = "YALM \u2014 Quantum-Safe Columnar Storage Format\nML-KEM-768 + HKDF-SHA3-256 + AES-256-GCM";
    m.attr("__version__") = YALM_VERSION;
    register_errors(m);
    register_functions(m);
    register_writer(m);
    register_reader(m);
    register_constants(m);
    register_signing(m);
    register_rekey(m);
    register_facts(m);
}
