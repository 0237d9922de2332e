// The crash-safe file protocol of the algo store (see algo_files.hpp).
#include "quarrybin/algo_files.hpp"

#include <cerrno>
#include <fcntl.h>
#include <string>

#include <nanobind/stl/string.h>

#include "common/args.hpp"
#include "quarrybin/quarrybin.hpp"

namespace norvane::quarrybin::algo {

using namespace nb::literals;

namespace {

const Name kOs{"os"}, kGlob{"glob"}, kH5py{"h5py"}, kUserLog{"user_system_log"};

void remove_stale_temporaries(nb::handle path);
void recover_interrupted_write(nb::handle path);
void create_algo_file(nb::handle path, const std::function<void(nb::handle)> &body);
bool is_algo_dataset(nb::handle obj);
bool is_busy_error(const nb::python_error &e);
bool is_damage_error(const nb::python_error &e);
void quarantine(nb::handle path, const nb::python_error &why);
void warn_user(const std::string &text);
nb::str writing_marker(nb::handle path);
void remove_quietly(nb::handle path);

}  // namespace

void recover(nb::handle path) {
    remove_stale_temporaries(path);
    recover_interrupted_write(path);
}

std::optional<nb::object> cached_dates(nb::handle path, nb::handle market_code) {
    if (!path_exists(path))
        return std::nullopt;
    nb::object file;
    try {
        file = h5_open(path, "r");
    } catch (nb::python_error &e) {
        if (is_busy_error(e) || !is_damage_error(e))
            throw;
        quarantine(path, e);  // the file does not open: set it aside and start anew
        return std::nullopt;
    }
    H5Closer h5(file);
    bool has_dataset;
    try {
        has_dataset = h5.get().attr("__contains__")(market_code).ptr() == Py_True;
    } catch (nb::python_error &e) {
        if (is_busy_error(e) || !is_damage_error(e))
            throw;
        h5.close_quietly();  // its root group does not read: the file as a whole is set aside
        quarantine(path, e);
        return std::nullopt;
    }
    if (!has_dataset)
        return std::nullopt;
    std::optional<nb::object> dates = dataset_dates(h5.get(), path, market_code);
    if (dates)
        h5.close();
    return dates;
}

std::optional<nb::object> dataset_dates(nb::handle h5, nb::handle path, nb::handle market_code) {
    auto damaged = [&](const std::string &why) -> std::optional<nb::object> {
        warn_user(std::string("算法单缓存数据已损坏，将从分钟线重新计算: ") + nb::cast<std::string>(nb::str(path)) +
                  " [" + nb::cast<std::string>(nb::str(market_code)) + "] " + why);
        return std::nullopt;  // the next write replaces the dataset whole
    };
    try {
        nb::object ds = h5[market_code];
        // Only an extendable 1-D dataset of algo records is a cache this store wrote; anything else
        // under the name (another record type, a fixed size, a group) would be served or extended.
        if (!is_algo_dataset(ds))
            return damaged("not a dataset of algo records");
        // Reads every chunk of the dataset: a damaged one shows here, before anything is served.
        return nb::object(ds[nb::tuple()]["date"]);
    } catch (nb::python_error &e) {
        if (is_busy_error(e) || !is_damage_error(e))
            throw;
        return damaged(nb::cast<std::string>(nb::str(e.value())));
    }
}

// An existing file is changed in place (its other datasets are not copied on every update), inside
// a marker's lifetime (see recover_interrupted_write). There is no fsync: after a power loss a file
// whose blocks never reached the disk fails to open or to inflate, and is rebuilt like any other
// damaged file.
void change_file(nb::handle path, const std::function<void(nb::handle)> &body) {
    recover_interrupted_write(path);
    if (!path_exists(path))
        return create_algo_file(path, body);
    nb::object os = G[kOs];
    nb::object marker = writing_marker(path);
    nb::object fd = os.attr("open")(marker, nb::int_(O_WRONLY | O_CREAT | O_TRUNC), nb::int_(0644));
    os.attr("close")(fd);
    nb::object file;
    try {
        file = h5_open(path, "a");
    } catch (nb::python_error &e) {
        remove_quietly(marker);  // nothing was written
        if (is_busy_error(e) || !is_damage_error(e))
            throw;
        quarantine(path, e);  // the file does not open: set it aside and start anew
        return create_algo_file(path, body);
    }
    {
        // On an error from here on the marker stays: the file may be half changed.
        H5Closer h5(file);
        body(h5.get());
        h5.close();
    }
    remove_quietly(marker);
}

void write_records(nb::handle self, nb::handle path, nb::handle market_code, nb::handle records,
                   long long replace_from) {
    change_file(path, [&](nb::handle h5) { store_records(self, h5, market_code, records, replace_from); });
}

void store_records(nb::handle self, nb::handle h5, nb::handle market_code, nb::handle records, long long replace_from) {
    if (h5.attr("__contains__")(market_code).ptr() == Py_True) {
        bool drop = false;
        try {
            nb::object ds = h5[market_code];
            if (!is_algo_dataset(ds))
                drop = true;  // not ours to extend: replaced whole
            else if (nb::len(ds) > 0) {
                nb::object last = ds[nb::int_(-1)]["date"];
                drop = to_long_long(last, "date") >= replace_from;
            }
        } catch (nb::python_error &e) {
            if (!is_damage_error(e))
                throw;
            drop = true;  // unreadable: rebuilt from the records (which then start at the first date)
        }
        if (drop)
            h5.attr("__delitem__")(market_code);
    }
    if (h5.attr("__contains__")(market_code).ptr() == Py_True) {
        self.attr("_append")(h5[market_code], records);
    } else {
        h5.attr("create_dataset")(market_code, "data"_a = records, "chunks"_a = true, "compression"_a = 9,
                                  "shuffle"_a = false, "maxshape"_a = nb::make_tuple(nb::none()));
    }
}

nb::object h5_open(nb::handle path, const char *mode) { return G[kH5py].attr("File")(path, mode); }

bool path_exists(nb::handle path) { return nb::cast<bool>(G[kOs].attr("path").attr("exists")(path)); }

namespace {

// Temporaries of writers that died before their rename.
void remove_stale_temporaries(nb::handle path) {
    nb::object glob = G[kGlob];
    nb::object pattern = glob.attr("escape")(path) + nb::str(".tmp-*");
    for (nb::handle p : glob.attr("glob")(pattern))
        remove_quietly(p);
}

// A writer that changes an algo file in place leaves a marker beside it for the length of the
// change. A marker found with the lock held means that writer died (or failed) in the middle: the
// file may be torn anywhere, so it is never opened again but set aside whole, and every dataset
// in it is rebuilt from the minute files when next asked for.
void recover_interrupted_write(nb::handle path) {
    nb::object marker = writing_marker(path);
    if (!path_exists(marker))
        return;
    nb::object os = G[kOs];
    if (path_exists(path)) {
        nb::str aside = nb::str("{}.corrupt").format(path);
        os.attr("replace")(path, aside);
        warn_user(std::string("算法单缓存文件在写入时中断，已移至 ") + nb::cast<std::string>(aside) +
                  " 并从分钟线重新计算");
    }
    remove_quietly(marker);
}

// A new algo file is written under a temporary name and renamed into place when complete, so a
// writer killed at any moment leaves no file or a whole one.
void create_algo_file(nb::handle path, const std::function<void(nb::handle)> &body) {
    nb::object os = G[kOs];
    nb::str tmp = nb::str("{}.tmp-{}-{}").format(path, os.attr("getpid")(), os.attr("urandom")(6).attr("hex")());
    try {
        H5Closer h5(h5_open(tmp, "w"));
        body(h5.get());
        h5.close();
        os.attr("replace")(tmp, path);
    } catch (...) {
        // Leave no temporary behind; the error being raised is the one that matters.
        try {
            os.attr("remove")(tmp);
        } catch (nb::python_error &) {
        }
        throw;
    }
}

// Whether an object of an algo file is an extendable 1-D dataset of the algo record type (what this
// store writes).
bool is_algo_dataset(nb::handle obj) {
    if (!nb::isinstance(obj, G[kH5py].attr("Dataset")))
        return false;
    return obj.attr("dtype").equal(record_dtype()) && nb::len(nb::object(obj.attr("shape"))) == 1 &&
           obj.attr("maxshape").equal(nb::make_tuple(nb::none()));  // extendable in place
}

// Opening errors that say "someone else holds the file" or "not allowed", not "the file is damaged".
bool is_busy_error(const nb::python_error &e) {
    if (e.matches(PyExc_BlockingIOError) || e.matches(PyExc_PermissionError))
        return true;
    if (!e.matches(PyExc_OSError))
        return false;
    nb::object eno = nb::getattr(e.value(), "errno", nb::none());
    if (!eno.is_none()) {
        int n = nb::cast<int>(eno);
        if (n == EAGAIN || n == EWOULDBLOCK || n == EACCES || n == EPERM || n == EBUSY)
            return true;
    }
    std::string text = nb::cast<std::string>(nb::str(e.value()));
    return text.find("unable to lock file") != std::string::npos || text.find("Permission denied") != std::string::npos;
}

// Errors a damaged HDF5 object raises when opened or read.
bool is_damage_error(const nb::python_error &e) {
    return e.matches(PyExc_OSError) || e.matches(PyExc_RuntimeError) || e.matches(PyExc_KeyError) ||
           e.matches(PyExc_ValueError);
}

// Moves a damaged algo file aside (one copy kept, beside the file) so that it is rebuilt.
void quarantine(nb::handle path, const nb::python_error &why) {
    nb::str aside = nb::str("{}.corrupt").format(path);
    G[kOs].attr("replace")(path, aside);
    warn_user(std::string("算法单缓存文件已损坏，已移至 ") + nb::cast<std::string>(aside) +
              " 并从分钟线重新计算: " + nb::cast<std::string>(nb::str(why.value())));
}

void warn_user(const std::string &text) { G[kUserLog].attr("warning")(nb::str(text.c_str())); }

nb::str writing_marker(nb::handle path) { return nb::str("{}.writing").format(path); }

void remove_quietly(nb::handle path) {
    try {
        G[kOs].attr("remove")(path);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_FileNotFoundError))
            throw;
    }
}

}  // namespace

}  // namespace norvane::quarrybin::algo
