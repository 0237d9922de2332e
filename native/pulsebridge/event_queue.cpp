// Engine events and posting them on the shared ring buffer.
//
// The SDK calls back from several threads at once (market data, trading, timers), and the ring
// buffer's `append` is plain Python: two producers interleaving inside it can write the same slot,
// losing one event or leaving a stale one. The module's own appends therefore go through one lock.
// That lock is never waited for while this thread holds the GIL: a thread inside `append` may need
// the GIL back to finish, so blocking on the lock with the GIL held could deadlock. The draining
// side is the engine's and takes no part in this.
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "common/gil.hpp"
#include "pulsebridge/pulsebridge.hpp"

namespace norvane::pulsebridge {

namespace {

// Recursive: an `append` that posts again on the same thread (a patched queue) must not self-deadlock.
// Its state sits under a plain mutex that is held only for a few instructions, never across a call
// into Python, so taking that mutex with the GIL held cannot deadlock; waiting for the post lock to
// be free never takes the post lock itself (and needs no pthread trylock, whose glibc 2.34 symbol
// version older Linux releases lack).
class PostLock {
public:
    bool try_lock() {
        const std::thread::id me = std::this_thread::get_id();
        std::lock_guard<std::mutex> state(state_);
        if (owner_ == me) {
            ++depth_;
            return true;
        }
        if (owner_ != std::thread::id())
            return false;
        owner_ = me;
        depth_ = 1;
        return true;
    }
    void unlock() {
        {
            std::lock_guard<std::mutex> state(state_);
            if (--depth_ > 0)
                return;
            owner_ = std::thread::id();
        }
        freed_.notify_all();
    }
    // Returns once the lock has been free (without taking it).
    void wait_until_free() {
        std::unique_lock<std::mutex> state(state_);
        freed_.wait(state, [this] { return owner_ == std::thread::id(); });
    }

private:
    std::mutex state_;
    std::condition_variable freed_;
    std::thread::id owner_;  // no thread: free
    unsigned depth_ = 0;
};

PostLock &post_lock() {
    static PostLock *m = new PostLock();  // never destroyed: threads may post at exit
    return *m;
}

const Name kEventQueue{"event_queue"}, kAppend{"append"}, kEvent{"Event"}, kEVENT{"EVENT"};
const Name kCopy{"copy"}, kDeepcopy{"deepcopy"};

// cls(type, **payload) through vectorcall, the payload values in the order of `kwnames`.
nb::object build_event(nb::handle cls, nb::handle type, PyObject *kwnames, PyObject *const *values) {
    constexpr Py_ssize_t kMaxPayload = 8;
    const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    if (nkw > kMaxPayload)
        throw std::length_error("too many event payload values");
    PyObject *args[1 + 1 + kMaxPayload];  // offset slot, the event type, the payload values
    args[1] = type.ptr();
    for (Py_ssize_t i = 0; i < nkw; ++i)
        args[2 + i] = values[i];
    return steal_or_throw(
        PyObject_Vectorcall(cls.ptr(), args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
}

}  // namespace

void post_event(nb::handle event) {
    PostLock &m = post_lock();
    while (!m.try_lock()) {
        // Wait for the holder without the GIL, which it may need to finish its append. The lock is
        // not held while the GIL is taken back, so a thread stopped there (interpreter exit) leaves
        // it free; the GIL is taken back on every exit, also when waiting throws.
        GilRelease no_gil;
        m.wait_until_free();
    }
    std::lock_guard<PostLock> hold(m, std::adopt_lock);
    call_method(globals[kEventQueue], kAppend, event);
}

nb::object event_type(const Name &member) { return getattr(globals[kEVENT], member); }

nb::object make_event(nb::handle type, PyObject *kwnames, PyObject *const *values) {
    return build_event(globals[kEvent], type, kwnames, values);
}

nb::object make_event(const Name &member, PyObject *kwnames, PyObject *const *values) {
    nb::object event_cls = globals[kEvent];
    return build_event(event_cls, event_type(member), kwnames, values);
}

nb::object deepcopy(nb::handle obj) { return call(getattr(globals[kCopy], kDeepcopy), obj); }

}  // namespace norvane::pulsebridge
