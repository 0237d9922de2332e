// The crash-safe file protocol of the algo store (see algo_files.hpp).
#include "quarrybin/algo_files.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <optional>
#include <string>
#include <utility>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

#include <nanobind/stl/string.h>

#include "common/args.hpp"
#include "common/errors.hpp"
#include "common/gil.hpp"
#include "common/py.hpp"
#include "quarrybin/quarrybin.hpp"

namespace norvane::quarrybin::algo {

using namespace nb::literals;

namespace {

const Name kOs{"os"}, kGlob{"glob"}, kH5py{"h5py"}, kUserLog{"user_system_log"};

// Datasets replaced in a change are moved under this group of the image, which is left out when
// the image is written (their space would otherwise stay in the file, or be reused by HDF5 at an
// address a damaged file may point to twice).
constexpr const char *kReplaced = ".replaced";

// An algo file open in HDF5, closed on every exit. On the error path a failing close must not
// replace the error being raised, so it is dropped there; on the normal path it propagates. A
// file is closed explicitly before anything renames or sets it aside.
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

bool is_busy_error(const nb::python_error &e);
bool is_damage_error(const nb::python_error &e);
std::string error_text(const nb::python_error &e);

// Runs `step`, which reads or changes an algo file. False, with `damage` saying why, when it finds
// the file damaged: FileDamaged, or an error HDF5 raises for a damaged object (a file another
// process holds is not damage). Any other error propagates.
template <typename F>
bool damage_free(F &&step, std::string &damage) {
    try {
        step();
        return true;
    } catch (FileDamaged &d) {
        damage = d.why;
    } catch (nb::python_error &e) {
        if (is_busy_error(e) || !is_damage_error(e))
            throw;
        damage = error_text(e);
    }
    return false;
}

// Runs `step` on an algo file already open (in a change's body, say): damage it finds is thrown as
// FileDamaged.
template <typename F>
void damage_thrown(F &&step) {
    std::string why;
    if (!damage_free(std::forward<F>(step), why))
        throw FileDamaged{why};
}

// The dataset `market_code` of an open algo file, which must be one this store wrote: an extendable
// 1-D dataset of algo records (anything else under the name, another record type, a fixed size, a
// group, is damage: FileDamaged).
nb::object algo_dataset(nb::handle h5, nb::handle market_code);

void remove_stale_temporaries(nb::handle path);
void recover_interrupted_write(nb::handle path);
enum class InPlace { Done, Unsupported, Damaged };
InPlace change_in_place(nb::handle path, const Bound &bound, const Body &body, std::string &damage);
bool change_image(nb::handle path, const Body &body, mode_t old_mode, std::string &damage);
int reserve(int fd, std::uint64_t bytes);
void release_reserve(int fd);
[[noreturn]] void raise_errno(int err, nb::handle path);
nb::object new_image(nb::handle path);
nb::object open_image(nb::handle path, nb::handle bytes);
nb::bytes read_whole(nb::handle path);
nb::object finished_image(nb::object h5, nb::handle path);
void write_new_version(nb::handle path, nb::handle image, const mode_t *replaced);
[[noreturn]] void raise_naming(nb::handle path, nb::python_error &e);
bool is_algo_dataset(nb::handle obj);
bool unfiltered_chunks_are_whole(nb::handle ds);
void quarantine(nb::handle path, const std::string &why);
void warn_user(const std::string &text);
nb::str writing_marker(nb::handle path);
void remove_quietly(nb::handle path);

}  // namespace

void recover(nb::handle path) {
    remove_stale_temporaries(path);
    recover_interrupted_write(path);
}

std::vector<std::optional<nb::object>> cached_dates(nb::handle path, const std::vector<nb::object> &market_codes,
                                                    std::size_t n_dates) {
    std::vector<std::optional<nb::object>> dates(market_codes.size());
    if (!path_exists(path))
        return dates;
    std::optional<H5Closer> h5;
    std::string why, where;
    if (!damage_free([&] { h5.emplace(h5_open(path, "r")); }, why)) {
        quarantine(path, why);  // the file does not open: set it aside and start anew
        return dates;
    }
    const bool read = damage_free(
        [&] {
            for (std::size_t i = 0; i < market_codes.size(); ++i) {
                where = nb::cast<std::string>(nb::str(market_codes[i]));
                if (contains(h5->get(), market_codes[i]))  // the root group may not read
                    dates[i] = dataset_dates(h5->get(), market_codes[i], n_dates);
            }
            h5->close();
        },
        why);
    if (read)
        return dates;
    h5->close_quietly();
    quarantine(path, "[" + where + "] " + why);
    return std::vector<std::optional<nb::object>>(market_codes.size());
}

nb::object dataset_dates(nb::handle h5, nb::handle market_code, std::size_t n_dates) {
    nb::object dates;
    damage_thrown([&] {
        nb::object ds = algo_dataset(h5, market_code);
        // One record per trading date at most: a longer one is not read (a damaged length can
        // claim more records than memory holds).
        const std::size_t n = nb::cast<std::size_t>(nb::borrow<nb::tuple>(ds.attr("shape"))[0]);
        if (n > n_dates)
            throw FileDamaged{std::to_string(n) + " records for " + std::to_string(n_dates) + " trading dates"};
        // Reads every chunk of the dataset: a damaged one shows here, before anything is served.
        dates = ds[nb::tuple()]["date"];
    });
    return dates;
}

// An existing file is changed in place when the disk space the change can need is reserved
// (see change_in_place); otherwise, and for a new file, the body runs on an image of the file in
// memory, which replaces the file only once the body is done. There is no fsync: after a power
// loss a file whose blocks never reached the disk fails to open, and is rebuilt like any other
// damaged file.
bool change_file(nb::handle path, const Bound &bound, const Body &body) {
    recover_interrupted_write(path);
    std::string damage;
    bool existed = path_exists(path);
    mode_t old_mode = 0;
    if (existed) {
        // statx: the stat family has newer symbol versions than the oldest glibc the wheels support
        struct statx st {};
        if (::statx(AT_FDCWD, nb::cast<std::string>(nb::str(path)).c_str(), 0, STATX_MODE, &st) != 0)
            raise_errno(errno, path);
        old_mode = st.stx_mode;
        // A file made read-only is left alone.
        if (::access(nb::cast<std::string>(nb::str(path)).c_str(), W_OK) != 0)
            raise_errno(errno, path);
        switch (change_in_place(path, bound, body, damage)) {
        case InPlace::Done:
            return false;
        case InPlace::Damaged:
            break;
        case InPlace::Unsupported:
            if (change_image(path, body, old_mode, damage))
                return false;
            break;
        }
    }
    try {
        nb::object h5 = new_image(path);
        H5Closer image(h5);
        body(image.get());
        nb::object bytes = finished_image(h5, path);
        if (existed) {
            quarantine(path, damage);
            remove_quietly(writing_marker(path));  // left by a change in place that found the damage
        }
        write_new_version(path, bytes, existed ? &old_mode : nullptr);  // a shared cache keeps its mode
        return existed;
    } catch (FileDamaged &d) {
        raise_error(PyExc_RuntimeError, "algo file %S: %s", path.ptr(), d.why.c_str());
    } catch (nb::python_error &e) {
        if (!is_damage_error(e) || e.matches(PyExc_OSError))
            throw;  // an OSError names its file, or is the store's own (a full disk, say)
        raise_naming(path, e);
    }
}

std::uint64_t records_bound(nb::handle h5, nb::handle market_code, nb::handle records, bool &new_name) {
    // What HDF5 writes for k records is at most: the records' chunks, compressed (deflate adds a
    // few bytes per block to data that does not compress, far below 2x); on an append, the
    // dataset's partial last chunk written again at a new place (a chunk that changes size moves);
    // for a dataset replaced or added, its chunks, which h5py sizes from the data it is created
    // with, never above it; and the dataset's metadata (object header, chunk index nodes: a few
    // KiB). Twice the records and one chunk, plus 16 KiB, bounds all of it with room to spare.
    const std::uint64_t bytes = nb::cast<std::uint64_t>(records.attr("nbytes"));
    std::uint64_t chunk = bytes;
    damage_thrown([&] {
        const bool held = contains(h5, market_code);
        new_name |= !held;
        if (!held)
            return;
        nb::object ds = h5[market_code];
        if (!is_algo_dataset(ds))
            return;
        nb::object chunks = ds.attr("chunks");
        if (!chunks.is_none())
            chunk = std::max(chunk, nb::cast<std::uint64_t>(chunks[0]) *
                                        nb::cast<std::uint64_t>(ds.attr("dtype").attr("itemsize")));
    });
    return 2 * (bytes + chunk) + (16 << 10);
}

bool store_records(nb::handle self, nb::handle h5, nb::handle market_code, nb::handle records, long long replace_from) {
    if (contains(h5, market_code)) {
        bool drop = false;
        damage_thrown([&] {
            nb::object ds = algo_dataset(h5, market_code);
            if (nb::len(ds) > 0) {
                nb::object last = ds[nb::int_(-1)]["date"];
                drop = to_long_long(last, "date") >= replace_from;
            }
        });
        if (drop) {
            if (nb::str(h5.attr("driver")).equal(nb::str("core"))) {
                // An image: moved out of the way, left out when the image is written.
                h5.attr("require_group")(kReplaced);
                h5.attr("move")(market_code, nb::str("{}/{}").format(kReplaced, market_code));
            } else {
                h5.attr("__delitem__")(market_code);
            }
        }
    }
    if (contains(h5, market_code)) {
        self.attr("_append")(h5[market_code], records);
        return true;
    }
    h5.attr("create_dataset")(market_code, "data"_a = records, "chunks"_a = true, "compression"_a = 9,
                              "shuffle"_a = false, "maxshape"_a = nb::make_tuple(nb::none()));
    return false;
}

nb::object h5_open(nb::handle path, const char *mode) { return globals[kH5py].attr("File")(path, mode); }

bool path_exists(nb::handle path) { return nb::cast<bool>(globals[kOs].attr("path").attr("exists")(path)); }

namespace {

// Closes a descriptor on every exit.
struct Fd {
    int fd = -1;
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0)
            ::close(fd);
    }
};

// Room for what HDF5 writes for the file as a whole in a change: the root group's index nodes, the
// superblock's and free-space bookkeeping (a few KiB), and when a name is added, the group's name
// heap, which moves to a new place at twice its size when the name does not fit (the heap holds
// each name 8-byte aligned and at most as much again free: 128 bytes per name covers its new
// place for names of up to 31 characters; market codes are about 10).
std::uint64_t file_metadata_bound(nb::handle h5, bool new_names) {
    return (64 << 10) + (new_names ? 128 * static_cast<std::uint64_t>(nb::len(h5)) : 0);
}

// The change in place of an existing file. Its steps, each of which a writer killed at any moment
// leaves in a state the next holder of the lock recovers from:
//   1. open the file with HDF5 (read and write; HDF5's own lock refuses it while another process
//      has it open: the store's busy error) and take the change's bound, which only reads;
//   2. reserve the bound's bytes past the file's end without changing its size, so that every
//      block HDF5 writes in the change is already the file's: HDF5 never meets a full disk (a
//      full disk here is an OSError naming the file, nothing written; a filesystem that cannot
//      reserve gives Unsupported, nothing written);
//   3. create the `.writing` marker; run the body; close the file; remove the marker;
//   4. give back the blocks reserved but not written.
// Damaged: the file does not open, or the body found it damaged; `damage` says why and the file is
// to be set aside (with its marker, when the body had begun). Any other error of the body leaves
// the marker: the file may be half changed.
InPlace change_in_place(nb::handle path, const Bound &bound, const Body &body, std::string &damage) {
    std::optional<H5Closer> h5;
    std::uint64_t need = 0;
    const bool opened = damage_free(
        [&] {
            h5.emplace(h5_open(path, "r+"));
            bool new_names = false;
            need = bound(h5->get(), new_names);
            need += file_metadata_bound(h5->get(), new_names);
        },
        damage);
    if (!opened)
        return InPlace::Damaged;  // the file does not open, or its bound does not read
    const std::string name = nb::cast<std::string>(nb::str(path));
    Fd fd(::open(name.c_str(), O_RDWR | O_CLOEXEC));
    if (fd.fd < 0)
        raise_errno(errno, path);
    if (int err = reserve(fd.fd, need)) {
        release_reserve(fd.fd);
        if (err == EOPNOTSUPP || err == ENOSYS)
            return InPlace::Unsupported;  // h5 is closed unchanged
        raise_errno(err, path);
    }
    const std::string marker = nb::cast<std::string>(writing_marker(path));
    int mfd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (mfd < 0) {
        const int err = errno;  // a full disk may have no room for the marker's inode
        release_reserve(fd.fd);
        raise_errno(err, path);
    }
    ::close(mfd);
    bool changed;
    try {
        changed = damage_free(
            [&] {
                body(h5->get());
                h5->close();
            },
            damage);
    } catch (...) {
        h5->close_quietly();
        release_reserve(fd.fd);
        throw;
    }
    h5->close_quietly();
    release_reserve(fd.fd);
    if (!changed)
        return InPlace::Damaged;
    remove_quietly(writing_marker(path));
    return InPlace::Done;
}

// Reserves the blocks of `bytes` past the end of the file open as `fd`, keeping its size: 0, or
// the errno of the failure. A file with holes before its end (HDF5 may end a file by extending it
// without writing) has those reserved too, as HDF5 may write into them.
int reserve(int fd, std::uint64_t bytes) {
    struct statx st {};
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_SIZE | STATX_BLOCKS, &st) != 0)
        return errno;
    const std::uint64_t size = st.stx_size;
    const std::uint64_t from = st.stx_blocks * 512 >= size ? size : 0;
    int rc;
    {
        GilRelease unlocked;  // plain system calls on a descriptor of this frame
        do
            rc = ::fallocate(fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(from),
                             static_cast<off_t>(size - from + bytes));
        while (rc != 0 && errno == EINTR);
    }
    return rc == 0 ? 0 : errno;
}

// Gives back the blocks reserved past the end of the file open as `fd` (cutting a file to its own
// size frees what lies beyond it). Best effort: blocks kept are only space, never data.
void release_reserve(int fd) {
    struct statx st {};
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_SIZE, &st) == 0)
        (void)::ftruncate(fd, static_cast<off_t>(st.stx_size));
}

// The image path: the body runs on an image of the file in memory, written under a temporary name
// and renamed into place when done. False, with `damage` set, when the file is damaged.
bool change_image(nb::handle path, const Body &body, mode_t old_mode, std::string &damage) {
    // A process that has the file open keeps it: HDF5's own lock refuses a second writer, and that
    // refusal is the store's "file busy" error (the file is only opened and closed here).
    try {
        H5Closer probe(h5_open(path, "r+"));
        probe.close();
    } catch (nb::python_error &e) {
        if (is_busy_error(e) || !is_damage_error(e))
            throw;  // damage is found when the image is opened
    }
    nb::bytes raw = read_whole(path);  // a failed read is the system's error, not damage
    std::optional<H5Closer> image;
    nb::object bytes;
    // The file does not open, or an HDF5 error while changing the image: the file is at fault when
    // the same body succeeds on a new file, tried next.
    const bool changed = damage_free(
        [&] {
            image.emplace(open_image(path, raw));
            body(image->get());
            bytes = finished_image(image->get(), path);
        },
        damage);
    if (!changed)
        return false;
    write_new_version(path, bytes, &old_mode);  // a failed write: an OSError naming the file
    return true;
}

// The OSError of `err` naming `path`, set by the C API.
[[noreturn]] void raise_errno(int err, nb::handle path) {
    errno = err;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
    throw nb::python_error();
}

// Temporaries of writers that died before their rename.
void remove_stale_temporaries(nb::handle path) {
    nb::object glob = globals[kGlob];
    nb::object pattern = glob.attr("escape")(path) + nb::str(".tmp-*");
    for (nb::handle p : glob.attr("glob")(pattern))
        remove_quietly(p);
}

// A change in place keeps a marker beside the file for the length of the change. A marker found
// with the lock held means that writer died (or failed) in the middle: the file may be torn
// anywhere, so it is never opened again but set aside whole, and every dataset in it is rebuilt
// from the minute files when next asked for.
void recover_interrupted_write(nb::handle path) {
    nb::object marker = writing_marker(path);
    if (!path_exists(marker))
        return;
    nb::object os = globals[kOs];
    if (path_exists(path)) {
        nb::str aside = nb::str("{}.corrupt").format(path);
        os.attr("replace")(path, aside);
        warn_user(std::string("算法单缓存文件在写入时中断，已移至 ") + nb::cast<std::string>(aside) +
                  " 并从分钟线重新计算");
    }
    remove_quietly(marker);
}

// An HDF5 file that lives in memory only, named after the algo file (the name is only HDF5's label
// of it, made unique so that two images open at once never meet in its list of open files).
nb::object new_image(nb::handle path) {
    static std::atomic<unsigned long> serial{0};
    nb::str name = nb::str("{}.image-{}").format(path, ++serial);
    return globals[kH5py].attr("File")(name, "w", "driver"_a = "core", "backing_store"_a = false);
}

// The algo file's bytes opened as a file in memory, for changing: nothing reaches the disk.
nb::object open_image(nb::handle path, nb::handle bytes) {
    static std::atomic<unsigned long> serial{0};
    nb::object h5py = globals[kH5py];
    nb::object h5p = h5py.attr("h5p"), h5f = h5py.attr("h5f");
    nb::object fapl = h5p.attr("create")(h5p.attr("FILE_ACCESS"));
    fapl.attr("set_libver_bounds")(h5f.attr("LIBVER_EARLIEST"), h5f.attr("LIBVER_LATEST"));  // as h5py.File
    fapl.attr("set_fapl_core")(1 << 20, false);  // grows by 1 MiB, never written back
    fapl.attr("set_file_image")(bytes);
    nb::str name = nb::str("{}.edit-{}").format(path, ++serial);
    nb::object fid = h5f.attr("open")(name.attr("encode")(), h5f.attr("ACC_RDWR"), "fapl"_a = fapl);
    return h5py.attr("File")(fid);
}

nb::bytes read_whole(nb::handle path) {
    nb::object f = globals[kOs].attr("open")(path, nb::int_(O_RDONLY | O_CLOEXEC));
    const int fd = nb::cast<int>(f);
    std::string data;
    int err = 0;
    {
        // Plain reads into a buffer of this frame.
        GilRelease unlocked;
        char buf[1 << 16];
        for (;;) {
            ssize_t got = ::read(fd, buf, sizeof buf);
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0) {
                err = errno;
                break;
            }
            if (got == 0)
                break;
            data.append(buf, static_cast<std::size_t>(got));
        }
        ::close(fd);
    }
    if (err)
        raise_errno(err, path);
    return nb::bytes(data.data(), data.size());
}

// The bytes of the image `h5` of the file at `path`, which is closed. Datasets replaced in the
// change are left out: the image's other objects are copied into a new one.
nb::object finished_image(nb::object h5, nb::handle path) {
    nb::object out = h5;
    if (contains(h5, nb::str(kReplaced))) {
        out = new_image(path);
        H5Closer closer(out);
        for (nb::handle name : nb::list(h5.attr("keys")()))
            if (!nb::str(name).equal(nb::str(kReplaced)))
                h5.attr("copy")(h5[name], out, "name"_a = name);
        h5.attr("close")();
        out.attr("flush")();
        nb::object image = out.attr("id").attr("get_file_image")();
        closer.close();
        return image;
    }
    h5.attr("flush")();
    nb::object image = h5.attr("id").attr("get_file_image")();
    h5.attr("close")();
    return image;
}

// Writes `image` under a temporary name beside `path` with plain writes and renames it into place
// (keeping the permissions of the file it replaces). Any failure removes the temporary and is an
// OSError naming `path`; the file at `path` is then as it was.
void write_new_version(nb::handle path, nb::handle image, const mode_t *replaced) {
    nb::object os = globals[kOs];
    nb::str tmp = nb::str("{}.tmp-{}-{}").format(path, os.attr("getpid")(), os.attr("urandom")(6).attr("hex")());
    const std::string tmp_name = nb::cast<std::string>(tmp);
    const std::string final_name = nb::cast<std::string>(nb::str(path));
    char *bytes = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(image.ptr(), &bytes, &size) != 0)
        throw nb::python_error();
    int err = 0;
    {
        // Plain system calls on `image`, which this frame holds.
        GilRelease unlocked;
        int fd = ::open(tmp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
            err = errno;
        } else {
            if (replaced)
                (void)::fchmod(fd, *replaced & 07777);  // best effort: the umask's mode otherwise
            Py_ssize_t done = 0;
            while (done < size) {
                ssize_t n = ::write(fd, bytes + done, static_cast<std::size_t>(size - done));
                if (n < 0 && errno == EINTR)
                    continue;
                if (n < 0) {
                    err = errno;
                    break;
                }
                done += n;
            }
            if (::close(fd) != 0 && !err)
                err = errno;
            if (!err && ::rename(tmp_name.c_str(), final_name.c_str()) != 0)
                err = errno;
            if (err)
                ::unlink(tmp_name.c_str());
        }
    }
    if (err)
        raise_errno(err, path);
}

// Re-raises an HDF5 error met while changing the algo file at `path` with the file's name in front.
[[noreturn]] void raise_naming(nb::handle path, nb::python_error &e) {
    raise_error_from(e, e.type().ptr(), "algo file %S: %s", path.ptr(), error_text(e).c_str());
}

std::string error_text(const nb::python_error &e) {
    nb::handle v = e.value();
    if (PyObject_IsInstance(v.ptr(), PyExc_KeyError) == 1 && nb::len(nb::object(v.attr("args"))) == 1)
        return nb::cast<std::string>(nb::str(v.attr("args")[0]));
    return nb::cast<std::string>(nb::str(v));
}

nb::object algo_dataset(nb::handle h5, nb::handle market_code) {
    nb::object ds = h5[market_code];
    if (!is_algo_dataset(ds))
        throw FileDamaged{"not a dataset of algo records"};
    return ds;
}

// Whether an object of an algo file is an extendable 1-D dataset of the algo record type (what this
// store writes).
bool is_algo_dataset(nb::handle obj) {
    if (!nb::isinstance(obj, globals[kH5py].attr("Dataset")))
        return false;
    return obj.attr("dtype").equal(record_dtype()) && nb::len(nb::object(obj.attr("shape"))) == 1 &&
           obj.attr("maxshape").equal(nb::make_tuple(nb::none())) &&  // extendable in place
           !obj.attr("chunks").is_none() &&  // so chunked: a damaged layout that says otherwise is never read
           unfiltered_chunks_are_whole(obj);
}

// libhdf5 copies an unfiltered chunk out of a buffer of the chunk's stored size without checking it
// against the records the chunk holds: a pipeline that lost its filter to damage would make it read
// past that buffer. Such a chunk is damage, found before the dataset is read.
bool unfiltered_chunks_are_whole(nb::handle ds) {
    nb::object id = ds.attr("id");
    if (nb::cast<int>(id.attr("get_create_plist")().attr("get_nfilters")()) != 0)
        return true;  // a filter's output is checked by libhdf5
    const long long chunk_bytes = nb::cast<long long>(nb::object(ds.attr("chunks"))[0]) *
                                  nb::cast<long long>(ds.attr("dtype").attr("itemsize"));
    const long long n = nb::cast<long long>(id.attr("get_num_chunks")());
    for (long long i = 0; i < n; ++i)
        if (nb::cast<long long>(id.attr("get_chunk_info")(i).attr("size")) != chunk_bytes)
            return false;
    return true;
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

// Errors a damaged HDF5 object raises when opened or read. An operating-system error that says
// the system, not the file, is at fault (no space, no descriptors, no memory, a read-only
// filesystem) is not damage: the file is kept and the error reaches the caller.
bool is_damage_error(const nb::python_error &e) {
    if (e.matches(PyExc_OSError)) {
        nb::object eno = nb::getattr(e.value(), "errno", nb::none());
        if (PyLong_Check(eno.ptr())) {
            const long n = PyLong_AsLong(eno.ptr());
            if (n == ENOSPC || n == EDQUOT || n == EMFILE || n == ENFILE || n == ENOMEM || n == EROFS)
                return false;
            PyErr_Clear();  // an errno past a long: not one of these
        }
        return true;
    }
    return e.matches(PyExc_RuntimeError) || e.matches(PyExc_KeyError) || e.matches(PyExc_ValueError);
}

// Moves a damaged algo file aside (one copy kept, beside the file) so that it is rebuilt.
void quarantine(nb::handle path, const std::string &why) {
    nb::str aside = nb::str("{}.corrupt").format(path);
    globals[kOs].attr("replace")(path, aside);
    warn_user(std::string("算法单缓存文件已损坏，已移至 ") + nb::cast<std::string>(aside) + " 并从分钟线重新计算: " + why);
}

void warn_user(const std::string &text) { globals[kUserLog].attr("warning")(nb::str(text.c_str())); }

nb::str writing_marker(nb::handle path) { return nb::str("{}.writing").format(path); }

void remove_quietly(nb::handle path) {
    try {
        globals[kOs].attr("remove")(path);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_FileNotFoundError))
            throw;
    }
}

}  // namespace

}  // namespace norvane::quarrybin::algo
