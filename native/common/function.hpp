// Compiled functions that take their arguments the way a Python `def` of the same signature does.
//
// A function is made from a C++ callable and its parameter list, the extras `arg("x")`,
// `arg("x") = default`, `var_args("name")` (*name) and `var_kwargs("name")` (**name); a `const
// char *` extra is the docstring. Beside each compiled function the module makes, at import, a
// real Python `def` of the same signature whose body returns its parameters as a tuple (its
// "twin"). A call that passes exactly the positional parameters goes straight to the body; every
// other call is bound by the twin, that is by CPython itself, so a wrong call raises the running
// interpreter's own TypeError text (named by __qualname__) before the body runs. The body gets one
// argument per parameter, in order (positional parameters, the *args tuple, keyword-only
// parameters, the **kwargs dict); every parameter is `nb::handle` or `nb::object` (`nb::args` /
// `nb::kwargs` for the variadic ones). A C++ exception leaving the body becomes the Python error
// of errors.hpp's table.
//
// The object has __name__, __qualname__, __module__ and __doc__ (the twin's), a __dict__ and
// __signature__ (the twin's, for inspect), binds to an instance as a Python function does (a bound
// method; method calls skip the bound object), and may be wrapped by functools-style decorators
// such as lru_cache.
#pragma once

#include <cstdint>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>

#include "common/errors.hpp"

namespace norvane {

namespace nb = nanobind;

struct var_args {  // *name: the surplus positional arguments as a tuple
    const char *name;
};
struct var_kwargs {  // **name: the surplus keyword arguments as a dict
    const char *name;
};

namespace function_detail {

enum class Kind : uint8_t { positional, var_positional, var_keyword };

struct ParamSpec {
    const char *name;
    nb::object default_value;  // invalid: no default
    Kind kind;
};

// The compiled body: called with one borrowed argument per parameter; returns a new reference,
// or nullptr with a Python error set.
struct Body {
    PyObject *(*run)(void *data, PyObject *const *args) noexcept;
    void *data;
    void (*free)(void *data);
};

struct Spec {
    std::vector<ParamSpec> params;
    const char *doc = nullptr;

    template <uint32_t F, bool L>
    void add(const nb::arg_t<F, L> &a) {
        params.push_back({a.name_, nb::object(), Kind::positional});
    }
    template <uint32_t F, bool L>
    void add(const nb::arg_v_t<F, L> &a) {
        params.push_back({a.name_, a.value, Kind::positional});
    }
    void add(const var_args &a) { params.push_back({a.name, nb::object(), Kind::var_positional}); }
    void add(const var_kwargs &a) { params.push_back({a.name, nb::object(), Kind::var_keyword}); }
    void add(const char *text) { doc = text; }
};

template <typename E>
constexpr int param_count() {
    return std::is_convertible_v<E, const char *> ? 0 : 1;
}

// Makes the function object (non-template part). `qualname` defaults to `name` when invalid.
nb::object make(nb::handle module, const char *name, nb::handle qualname, Spec &&spec, Body body);

template <typename T>
struct traits : traits<decltype(&std::remove_reference_t<T>::operator())> {};
template <typename R, typename... A>
struct traits<R (*)(A...)> {
    using ret = R;
    using args = std::tuple<A...>;
};
template <typename R, typename... A>
struct traits<R (*)(A...) noexcept> : traits<R (*)(A...)> {};
template <typename C, typename R, typename... A>
struct traits<R (C::*)(A...) const> : traits<R (*)(A...)> {};
template <typename C, typename R, typename... A>
struct traits<R (C::*)(A...) const noexcept> : traits<R (*)(A...)> {};
template <typename C, typename R, typename... A>
struct traits<R (C::*)(A...)> : traits<R (*)(A...)> {};

template <typename T>
std::decay_t<T> argument(PyObject *o) {
    using D = std::decay_t<T>;
    if constexpr (std::is_same_v<D, nb::handle>) {
        return nb::handle(o);
    } else {
        static_assert(std::is_same_v<D, nb::object> || std::is_same_v<D, nb::args> || std::is_same_v<D, nb::kwargs>,
                      "a compiled function's parameters are nb::handle or nb::object (nb::args, nb::kwargs)");
        return nb::borrow<D>(o);
    }
}

template <typename Fn, typename R, typename... A, size_t... I>
PyObject *invoke(Fn &fn, PyObject *const *args, std::tuple<A...> *, std::index_sequence<I...>) {
    if constexpr (std::is_void_v<R>) {
        fn(argument<A>(args[I])...);
        return Py_NewRef(Py_None);
    } else if constexpr (std::is_base_of_v<nb::object, R>) {
        return fn(argument<A>(args[I])...).release().ptr();
    } else {
        return nb::cast(fn(argument<A>(args[I])...)).release().ptr();
    }
}

template <typename Fn>
PyObject *run_body(void *data, PyObject *const *args) noexcept {
    using T = traits<Fn>;
    using Args = typename T::args;
    try {
        return invoke<Fn, typename T::ret>(*static_cast<Fn *>(data), args, static_cast<Args *>(nullptr),
                                           std::make_index_sequence<std::tuple_size_v<Args>>{});
    } catch (...) {
        set_python_error(std::current_exception());
        return nullptr;
    }
}

template <typename Fn>
void destroy(void *data) {
    delete static_cast<Fn *>(data);
}

}  // namespace function_detail

// A function of `module` (its __module__ is the module's __name__) with this __name__ and
// __qualname__ (a method's is "Class.name"); not bound anywhere.
template <typename F, typename... Extra>
nb::object make_function(nb::handle module, const char *name, nb::handle qualname, F &&f, const Extra &...extra) {
    namespace d = function_detail;
    using Fn = std::decay_t<F>;
    static_assert((0 + ... + d::param_count<Extra>()) == std::tuple_size_v<typename d::traits<Fn>::args>,
                  "one arg(...) per parameter of the compiled body");
    d::Spec spec;
    (spec.add(extra), ...);
    d::Body body{&d::run_body<Fn>, new Fn(std::forward<F>(f)), &d::destroy<Fn>};
    return d::make(module, name, qualname, std::move(spec), body);
}

// A module-level function `name` of `module` (not bound in it).
template <typename F, typename... Extra>
nb::object function(nb::handle module, const char *name, F &&f, const Extra &...extra) {
    return make_function(module, name, nb::handle(), std::forward<F>(f), extra...);
}

// A module-level function `name`, bound in `module` under its name.
template <typename F, typename... Extra>
nb::object def_function(nb::handle module, const char *name, F &&f, const Extra &...extra) {
    nb::object fn = function(module, name, std::forward<F>(f), extra...);
    nb::setattr(module, name, fn);
    return fn;
}

}  // namespace norvane
