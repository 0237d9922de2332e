// The algo files on disk: a cache of derived data that several processes share, written so that
// a writer killed at any moment, or one that meets a full disk, leaves a usable cache. Every step
// here runs with the algo file's lock held. Beside an algo file `<file>`:
//
//   <file>.tmp-<pid>-<random>   the next version of the file being written; renamed over <file>
//                               once complete
//   <file>.writing              exists while <file> is changed in place; found by the next holder
//                               of the lock, it means that change was cut short
//   <file>.corrupt              the last algo file set aside as damaged (one copy kept)
//
// HDF5 must never meet a full disk: closing a file whose flush failed can crash the process. An
// existing file is changed in place (the common change, a day appended to one dataset, then costs
// what it writes, not the file's size) only once the disk space the change can need has been
// reserved past the file's end; a disk that cannot give it is an ordinary OSError with the file
// untouched. Where the filesystem cannot reserve space, and for a new file, the change is made to
// an image of the file in memory, written under a temporary name with plain writes and renamed
// into place. A file that does not open, or in which a dataset does not read or has a length or
// type that cannot be one of ours, is never changed but set aside whole; its datasets are rebuilt
// from the minute files when next asked for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nanobind/nanobind.h>

namespace norvane::quarrybin::algo {

namespace nb = nanobind;

// Thrown by a change's body that finds the open file damaged: change_file sets the file aside and
// runs the body again on a new one.
struct FileDamaged {
    std::string why;
};

// Clears what writers that died left behind: their temporaries, and a file they were changing in
// place (set aside). Called first, with the lock held.
void recover(nb::handle path);

// The `date` column of each instrument's cached dataset, or nullopt where the cache holds nothing
// to keep: no file or no dataset, or a damaged file, which is set aside (then nothing is kept of
// any). `n_dates` is the most records a dataset may hold (the number of the instrument's trading
// dates): a longer one is damage, found before it is read.
std::vector<std::optional<nb::object>> cached_dates(nb::handle path, const std::vector<nb::object> &market_codes,
                                                    std::size_t n_dates);

// The same for an algo file already open that holds a dataset named `market_code`; a dataset that
// does not read or cannot be one of ours throws FileDamaged.
nb::object dataset_dates(nb::handle h5, nb::handle market_code, std::size_t n_dates);

// A change's body, run on the open algo file, and an upper bound of the bytes it can add to the
// datasets of an existing file, setting `new_names` when it can add a dataset under a name the file
// does not hold (the bound may read the file, never write it; see change_file).
using Body = std::function<void(nb::handle h5)>;
using Bound = std::function<std::uint64_t(nb::handle h5, bool &new_names)>;

// Changes the algo file at `path` by `body(h5)`, `h5` being the file open for writing. An existing
// file is changed in place inside a `.writing` marker's lifetime, once the space that
// `bound` plus room for HDF5's own metadata asks for is reserved on the disk (a disk without
// it: an OSError naming the file, which is left untouched). A new file, or one on a filesystem
// that cannot reserve space, is changed as an image in memory that replaces the file only when
// the body has finished. A file that does not open, or that the body finds damaged (FileDamaged,
// or an HDF5 error that the same body does not meet on a new file), is set aside and the body runs
// on a new file. An error of a change in place leaves the marker (the file may be half changed, so
// the next holder of the lock sets it aside); other errors name the file.
// Returns true when the body ran on a new file in place of an existing one set aside as damaged
// (whatever the body meant to extend is gone).
bool change_file(nb::handle path, const Bound &bound, const Body &body);

// An upper bound of the bytes store_records can add to the datasets of the open file `h5` when it
// writes `records` as the dataset `market_code`; sets `new_name` when the file holds no such
// dataset. Throws FileDamaged for a dataset that does not read.
std::uint64_t records_bound(nb::handle h5, nb::handle market_code, nb::handle records, bool &new_name);

// Writes `records` (whose first date is `replace_from` or later) as the instrument's dataset of an
// open algo file: a dataset whose last date is `replace_from` or later is replaced whole;
// otherwise the records are appended with `self._append`. True when they were appended. A dataset
// that does not read or is not one of ours throws FileDamaged.
bool store_records(nb::handle self, nb::handle h5, nb::handle market_code, nb::handle records,
                   long long replace_from);

// ---- shared with the query flow ------------------------------------------------------------------

// The algo record type: AlgoStore.DTYPES as a numpy dtype (made when the class is defined).
nb::object record_dtype();

nb::object h5_open(nb::handle path, const char *mode);
bool path_exists(nb::handle path);

}  // namespace norvane::quarrybin::algo
