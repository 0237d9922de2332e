#include "quarrybin/chunk_read.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#endif

#include <nanobind/stl/string.h>

#include "common/function.hpp"
#include "common/py.hpp"
#include "common/pyclass.hpp"
#include "common/record_view.hpp"
#include "kernels/data_error.hpp"
#include "quarrybin/kernel_io.hpp"
#include "quarrybin/quarrybin.hpp"

namespace norvane::quarrybin {

using namespace nb::literals;

namespace {

const Name kNp{"np"}, kH5py{"h5py"};
constexpr const char *kThreadsVariable = "NORVANE_READ_THREADS";

unsigned usable_cores() {
#if defined(__linux__)
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0)
            return static_cast<unsigned>(n);
    }
#endif
    const unsigned n = std::thread::hardware_concurrency();
    return n ? n : 1;
}

// An error of a read, raised again as the same type with the file and the dataset named (the
// cause is the original error). Returns, with `e` untouched, for an error that is not the read's
// (an interrupt, a lack of memory) or when the dataset cannot say where it lives.
void name_the_file(nb::python_error &e, nb::handle dataset) {
    if (!e.matches(PyExc_OSError) && !e.matches(PyExc_RuntimeError) && !e.matches(PyExc_ValueError))
        return;
    std::string text;
    try {
        nb::object file = dataset.attr("file").attr("filename");
        nb::object name = dataset.attr("name");
        text = nb::cast<std::string>(nb::str(e.value())) + " (file " + nb::cast<std::string>(nb::repr(file)) +
               ", dataset " + nb::cast<std::string>(nb::str(name)) + ")";
    } catch (nb::python_error &) {
        return;
    }
    raise_error_from(e, e.type().ptr(), "%s", text.c_str());
}

// h5py's memory type of a record type (h5t.py_create), made once per dtype: building it for a
// record type costs tens of microseconds, more than the rest of the dataset's inspection. The
// cache lives for the process (a handful of dtypes: the stores' files have a few layouts).
nb::object memory_type(nb::handle h5py, nb::handle dtype) {
    static PyObject *cache = nullptr;  // dict: dtype -> TypeID, only touched with the GIL
    if (!cache)
        cache = steal_or_throw(PyDict_New()).release().ptr();
    if (PyObject *hit = PyDict_GetItemWithError(cache, dtype.ptr()))
        return nb::borrow(hit);
    if (PyErr_Occurred())
        throw nb::python_error();
    nb::object type = h5py.attr("h5t").attr("py_create")(dtype);
    if (PyDict_Size(cache) >= 256)
        PyDict_Clear(cache);
    if (PyDict_SetItem(cache, dtype.ptr(), type.ptr()) != 0)
        throw nb::python_error();
    return type;
}

}  // namespace

unsigned read_threads() {
    const char *text = std::getenv(kThreadsVariable);
    if (text && *text) {
        const char *p = text;
        while (*p == ' ')
            ++p;
        errno = 0;
        char *end = nullptr;
        const unsigned long long n = (*p >= '0' && *p <= '9') ? std::strtoull(p, &end, 10) : 0;
        while (end && *end == ' ')
            ++end;
        if (!end || *end || n < 1) {
            raise_error(PyExc_ValueError, "%s must be a whole number of at least 1, got '%s'", kThreadsVariable, text);
        }
        return errno == ERANGE || n > kMaxReadThreads ? kMaxReadThreads : static_cast<unsigned>(n);
    }
    return std::clamp(usable_cores(), 1u, kDefaultReadThreads);
}

DatasetReader::DatasetReader(nb::handle dataset, unsigned threads)
    : dataset_(nb::borrow(dataset)), threads_(threads ? std::min(threads, kMaxReadThreads) : read_threads()) {
    try {
        nb::object h5py = globals[kH5py];
        if (!nb::isinstance(dataset, h5py.attr("Dataset")))
            return;
        nb::object dsid = dataset.attr("id");
        nb::object dcpl = dsid.attr("get_create_plist")();
        if (!dcpl.attr("get_layout")().equal(h5py.attr("h5d").attr("CHUNKED")))
            return;
        nb::object shape = dsid.attr("shape"), chunk = dcpl.attr("get_chunk")();
        if (!PyTuple_Check(shape.ptr()) || PyTuple_GET_SIZE(shape.ptr()) != 1 || !PyTuple_Check(chunk.ptr()) ||
            PyTuple_GET_SIZE(chunk.ptr()) != 1)
            return;
        const long long chunk_rows = nb::cast<long long>(nb::borrow<nb::tuple>(chunk)[0]);
        const long long length = nb::cast<long long>(nb::borrow<nb::tuple>(shape)[0]);
        if (chunk_rows < 1 || length < 0)
            return;
        const long nfilters = nb::cast<long>(dcpl.attr("get_nfilters")());
        if (nfilters < 0 || nfilters > 3)
            return;
        kernels::ChunkPipeline pipeline;
        for (long i = 0; i < nfilters; ++i) {
            // (filter id, flags, client values, name)
            nb::tuple filter = nb::borrow<nb::tuple>(dcpl.attr("get_filter")(i));
            const long id = nb::cast<long>(filter[0]);
            if (id == static_cast<long>(kernels::ChunkFilter::Shuffle)) {
                nb::tuple values = nb::borrow<nb::tuple>(filter[2]);
                if (nb::len(values) < 1)
                    return;
                pipeline.shuffle_element = nb::cast<std::size_t>(values[0]);
            } else if (id != static_cast<long>(kernels::ChunkFilter::Deflate) &&
                       id != static_cast<long>(kernels::ChunkFilter::Fletcher32)) {
                return;  // lzf, szip, scale-offset, n-bit, a plugin: h5py reads it
            }
            pipeline.filters[pipeline.count++] = static_cast<kernels::ChunkFilter>(id);
        }
        if (!kernels::decodable(pipeline))
            return;
        // A partial last chunk may be stored unfiltered (a file option h5py cannot report, with the
        // filter mask still 0). Deflate and fletcher32 refuse such a chunk, and h5py reads it; a
        // pipeline of shuffle alone would unshuffle it wrongly, so h5py reads that dataset.
        bool checked = false;
        for (std::size_t i = 0; i < pipeline.count; ++i)
            checked |= pipeline.filters[i] != kernels::ChunkFilter::Shuffle;
        if (pipeline.count > 0 && !checked && length % chunk_rows != 0)
            return;
        // HDF5 copies the records unchanged only when the file's type is the type h5py reads as.
        nb::object dtype = dataset.attr("dtype");
        if (truthy(dtype.attr("hasobject")))
            return;
        const std::size_t itemsize = nb::cast<std::size_t>(dtype.attr("itemsize"));
        nb::object file_type = dsid.attr("get_type")();
        if (itemsize == 0 || nb::cast<std::size_t>(file_type.attr("get_size")()) != itemsize)
            return;
        if (!truthy(file_type.attr("equal")(memory_type(h5py, dtype))))
            return;
        // In a file open for writing, read_direct_chunk can answer the filter mask a chunk had
        // before a write of this session (HDF5 2.0): there the mask comes from the chunk index.
        const nb::object intent = h5py.attr("h5i").attr("get_file_id")(dsid).attr("get_intent")();
        writable_ = !intent.equal(h5py.attr("h5f").attr("ACC_RDONLY"));
        dsid_ = dsid;
        dtype_ = dtype;
        pipeline_ = pipeline;
        itemsize_ = itemsize;
        chunk_rows_ = static_cast<std::size_t>(chunk_rows);
        length_ = static_cast<std::size_t>(length);
    } catch (nb::python_error &e) {
        // A dataset this inspection cannot read (another h5py, a damaged header): h5py reads it.
        if (!e.matches(PyExc_Exception))
            throw;
        dsid_ = nb::object();
    } catch (const nb::cast_error &) {
        dsid_ = nb::object();  // a size or id past what the fast path takes (a shape of 2**63 rows)
    }
}

std::size_t DatasetReader::length() {
    if (dsid_.is_valid())
        return length_;
    const Py_ssize_t n = PyObject_Length(dataset_.ptr());
    if (n < 0)
        throw nb::python_error();
    return static_cast<std::size_t>(n);
}

nb::object DatasetReader::rows(nb::handle start, nb::handle stop) { return read(start, stop, false); }

nb::object DatasetReader::whole() { return read(nb::none(), nb::none(), true); }

nb::object DatasetReader::fallback(nb::handle start, nb::handle stop, bool whole) {
    try {
        if (whole)
            return dataset_[nb::tuple()];
        return dataset_[nb::slice(start, stop, nb::none())];
    } catch (nb::python_error &e) {
        name_the_file(e, dataset_);
        throw;
    }
}

nb::object DatasetReader::read(nb::handle start, nb::handle stop, bool whole) {
    unwritten_ = false;
    if (!dsid_.is_valid())
        return fallback(start, stop, whole);
    Py_ssize_t first = 0, end = static_cast<Py_ssize_t>(length_);
    if (!whole) {
        nb::object range = steal_or_throw(PySlice_New(start.ptr(), stop.ptr(), nullptr));
        Py_ssize_t step = 1;
        if (PySlice_Unpack(range.ptr(), &first, &end, &step) < 0)
            throw nb::python_error();
        PySlice_AdjustIndices(static_cast<Py_ssize_t>(length_), &first, &end, step);
    }
    if (end <= first)
        return fallback(start, stop, whole);  // no rows: h5py's own empty answer
    const std::size_t lo = static_cast<std::size_t>(first), count = static_cast<std::size_t>(end - first);
    const std::size_t hi = lo + count;

    nb::object result = globals[kNp].attr("empty")(count, "dtype"_a = dtype_);
    RecordArrayView out = record_view(result, "rows read");
    if (out.length != count || out.itemsize != itemsize_ || out.stride != static_cast<std::ptrdiff_t>(itemsize_))
        throw std::length_error("rows read: an array of an unexpected layout");
    unsigned char *base = writable_data(out, "rows read");

    // The stored chunks, fetched through HDF5 with the GIL held.
    const std::size_t c_first = lo / chunk_rows_, c_last = (hi - 1) / chunk_rows_;
    std::vector<nb::object> stored;
    std::vector<kernels::ChunkJob> jobs;
    stored.reserve(c_last - c_first + 1);
    jobs.reserve(c_last - c_first + 1);
    // read_direct_chunk must be asked only for chunks that were written: for one never written it
    // may size its answer from an undefined storage size (HDF5 2.0). Each chunk is looked up in
    // the chunk index first, unless the read covers a good part of the dataset and the index holds
    // every chunk of it: that one question walks the whole index, so it is asked only where it
    // costs less than the lookups it saves (a lookup costs about as much as 70 chunks of the walk).
    const std::size_t n_read = c_last - c_first + 1, n_chunks = (length_ + chunk_rows_ - 1) / chunk_rows_;
    bool look_up = writable_ || n_read < 3 || n_chunks > 64 * n_read;
    std::vector<nb::object> answers;
    answers.reserve(n_read);
    bool read_by_h5py = false;
    try {
        if (!look_up) {
            if (all_written_ < 0)
                all_written_ = nb::cast<std::size_t>(dsid_.attr("get_num_chunks")()) == n_chunks;
            look_up = !all_written_;
        }
        nb::object read_chunk = dsid_.attr("read_direct_chunk");
        nb::object chunk_info = look_up ? dsid_.attr("get_chunk_info_by_coord") : nb::object();
        for (std::size_t c = c_first; c <= c_last; ++c) {
            const std::size_t offset = c * chunk_rows_;
            if (look_up) {
                // (chunk_offset, filter_mask, byte_offset, size); byte_offset None: never written
                nb::object info = chunk_info(nb::make_tuple(offset));
                unwritten_ = info.attr("byte_offset").is_none();
                if (unwritten_ || truthy(info.attr("filter_mask"))) {
                    read_by_h5py = true;
                    break;
                }
            }
            answers.push_back(read_chunk(nb::make_tuple(offset)));
        }
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception))
            throw;
        read_by_h5py = true;  // an index or a chunk HDF5 cannot read here: its own read answers, or raises
    }
    if (read_by_h5py)
        return fallback(start, stop, whole);
    for (std::size_t c = c_first; c <= c_last; ++c) {
        const std::size_t offset = c * chunk_rows_;
        nb::object answer = std::move(answers[c - c_first]);
        if (!PyTuple_Check(answer.ptr()) || PyTuple_GET_SIZE(answer.ptr()) != 2)
            return fallback(start, stop, whole);
        nb::handle mask = PyTuple_GET_ITEM(answer.ptr(), 0), bytes = PyTuple_GET_ITEM(answer.ptr(), 1);
        if (!PyLong_Check(mask.ptr()) || PyObject_IsTrue(mask.ptr()) != 0 || !PyBytes_Check(bytes.ptr()))
            return fallback(start, stop, whole);  // a filter skipped for this chunk
        kernels::ChunkJob job;
        job.stored = reinterpret_cast<const unsigned char *>(PyBytes_AS_STRING(bytes.ptr()));
        job.stored_size = static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.ptr()));
        const std::size_t from = std::max(lo, offset), to = std::min(hi, offset + chunk_rows_);
        job.first = from - offset;
        job.count = to - from;
        job.out = base + (from - lo) * itemsize_;
        jobs.push_back(job);
        stored.push_back(std::move(answer));
    }

    // Inflated, checked and copied without the GIL: `result` is this call's own array and the
    // chunks are immutable bytes held by `stored`.
    const std::size_t inflated = jobs.size() * chunk_rows_ * itemsize_;
    const unsigned threads =
        static_cast<unsigned>(std::clamp<std::size_t>(inflated / kReadBytesPerThread, 1, threads_));
    try {
        GilRelease gil(inflated >= kReleaseFromInflatedBytes || threads > 1);
        kernels::decode_chunks(pipeline_, itemsize_, chunk_rows_, jobs.data(), jobs.size(), threads);
    } catch (const kernels::DataError &) {
        // A chunk libdeflate or the checks refuse: HDF5 reads it and answers, or raises its error.
        return fallback(start, stop, whole);
    }
    return result;
}

void define_read_rows(nb::module_ m) {
    def_function(
        m, "_read_rows",
        [](nb::handle dataset, nb::handle start, nb::handle stop, nb::handle threads) -> nb::object {
            unsigned n = 0;
            if (!threads.is_none()) {
                nb::object index = steal_or_throw(PyNumber_Index(threads.ptr()));
                int overflow = 0;
                long long t = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
                if (overflow)
                    t = overflow > 0 ? kMaxReadThreads : 0;  // past a long long: as many as allowed, or none
                if (t < 1)
                    raise_error(PyExc_ValueError, "threads must be at least 1");
                n = static_cast<unsigned>(std::min<long long>(t, kMaxReadThreads));
            }
            return DatasetReader(dataset, n).rows(start, stop);
        },
        arg("dataset"), arg("start") = nb::none(), arg("stop") = nb::none(), arg("threads") = nb::none());
}

}  // namespace norvane::quarrybin
