// The algo files on disk: a cache of derived data that several processes share, written so that
// a writer killed at any moment leaves a usable cache. Every step here runs with the algo file's
// lock held. Beside an algo file `<file>`:
//
//   <file>.tmp-<pid>-<random>   a new file being written; renamed over <file> once complete
//   <file>.writing              exists while <file> is changed in place; found by the next
//                               holder of the lock, it means that change was cut short
//   <file>.corrupt              the last algo file set aside as damaged (one copy is kept)
//
// A file that was cut short or does not open is set aside whole; a dataset that does not read or
// is not one this store writes is dropped. Either is rebuilt from the minute file when next asked.
#pragma once

#include <functional>
#include <optional>

#include <nanobind/nanobind.h>

namespace norvane::quarrybin::algo {

namespace nb = nanobind;

// Clears what writers that died left behind: their temporaries, and a file they were changing in
// place (set aside). Called first, with the lock held.
void recover(nb::handle path);

// The `date` column of the instrument's cached dataset, or nullopt when the cache holds nothing to
// keep: no file, no dataset, or a damaged one (a file that does not open is set aside; a dataset
// that does not read or is not one of ours is reported, and replaced by the next write).
std::optional<nb::object> cached_dates(nb::handle path, nb::handle market_code);

// The same for an algo file already open that holds a dataset named `market_code`: nullopt when
// that dataset is not one of ours or does not read (reported; the next write replaces it).
std::optional<nb::object> dataset_dates(nb::handle h5, nb::handle path, nb::handle market_code);

// Changes the algo file at `path` by `body(h5)`, `h5` being the file open for writing. A missing
// file (or one that does not open, set aside) is written under a temporary name and renamed into
// place; an existing one is changed in place inside a `.writing` marker's lifetime.
void change_file(nb::handle path, const std::function<void(nb::handle)> &body);

// Writes `records` (whose first date is `replace_from` or later) as the instrument's dataset of an
// open algo file: a dataset whose last date is `replace_from` or later, or that is not ours or
// does not read, is replaced whole; otherwise the records are appended with `self._append`.
void store_records(nb::handle self, nb::handle h5, nb::handle market_code, nb::handle records,
                   long long replace_from);

// store_records into the file at `path`, inside change_file.
void write_records(nb::handle self, nb::handle path, nb::handle market_code, nb::handle records,
                   long long replace_from);

// ---- shared with the query flow ------------------------------------------------------------------

// The algo record type: AlgoStore.DTYPES as a numpy dtype (made when the class is defined).
nb::object record_dtype();

nb::object h5_open(nb::handle path, const char *mode);
bool path_exists(nb::handle path);

// An opened HDF5 file closed on every exit. On the error path a failing close must not replace
// the error being raised, so it is dropped there; on the normal path it propagates.
class H5Closer {
public:
    explicit H5Closer(nb::object file) : file_(std::move(file)) {}
    H5Closer(const H5Closer &) = delete;
    H5Closer &operator=(const H5Closer &) = delete;
    ~H5Closer() { close_quietly(); }
    const nb::object &get() const { return file_; }
    void close() {
        nb::object f = std::move(file_);
        f.attr("close")();
    }
    // A damaged file may not close cleanly; it is set aside next.
    void close_quietly() {
        if (!file_.is_valid())
            return;
        nb::object f = std::move(file_);
        if (PyObject *r = PyObject_CallMethod(f.ptr(), "close", nullptr))
            Py_DECREF(r);
        else
            PyErr_Clear();
    }

private:
    nb::object file_;
};

}  // namespace norvane::quarrybin::algo
