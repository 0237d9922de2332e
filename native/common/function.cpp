// Compiled functions with Python signatures: the type, argument binding and error texts.
#include "common/function.hpp"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <stdexcept>

#if PY_VERSION_HEX < 0x030C0000
#include <structmember.h>  // T_PYSSIZET, READONLY (Py_T_PYSSIZET, Py_READONLY from 3.12)
#define NORVANE_T_PYSSIZET T_PYSSIZET
#define NORVANE_READONLY READONLY
#else
#define NORVANE_T_PYSSIZET Py_T_PYSSIZET
#define NORVANE_READONLY Py_READONLY
#endif

namespace norvane::function_detail {

namespace {

// Enough for every function of the modules; checked when a function is made.
constexpr Py_ssize_t kMaxParams = 32;

// nanobind translates what escapes its own functions (registered translators, then its table of
// standard exceptions): a C++ exception from a body is rethrown inside this nanobind function to
// get exactly that translation. Made with the first compiled function, kept for the process.
PyObject *rethrow = nullptr;
thread_local std::exception_ptr pending;  // the exception it rethrows

struct Param {
    PyObject *name;           // interned str
    PyObject *default_value;  // strong reference or nullptr
    Kind kind;
};

struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject *dict;       // __dict__ (created on first use)
    PyObject *name;       // str
    PyObject *qualname;   // str
    PyObject *module;     // __module__
    PyObject *doc;        // __doc__
    PyObject *signature;  // inspect.Signature, built on first use
    Body body;
    Param *params;
    Py_ssize_t n_params;      // every parameter: the body's arity
    Py_ssize_t n_positional;  // leading positional-or-keyword parameters
    Py_ssize_t n_defaults;    // trailing positional parameters with a default
    Py_ssize_t var_args;      // index of *args, or -1
    Py_ssize_t var_kwargs;    // index of **kwargs, or -1
    Py_ssize_t n_kwonly;      // keyword-only parameters (after *args)
    bool plain;               // positional parameters only: a call by position alone needs no binding
};

FunctionObject *as_function(PyObject *self) { return reinterpret_cast<FunctionObject *>(self); }

// ---- binding, as CPython binds a call of a `def` ----------------------------------------------

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'"
PyObject *join_names(PyObject *names) {
    Py_ssize_t n = PyList_GET_SIZE(names);
    if (n == 1)
        return Py_NewRef(PyList_GET_ITEM(names, 0));
    if (n == 2)
        return PyUnicode_FromFormat("%U and %U", PyList_GET_ITEM(names, 0), PyList_GET_ITEM(names, 1));
    PyObject *head_list = PyList_GetSlice(names, 0, n - 2);
    if (!head_list)
        return nullptr;
    PyObject *sep = PyUnicode_FromString(", ");
    PyObject *head = sep ? PyUnicode_Join(sep, head_list) : nullptr;
    Py_XDECREF(sep);
    Py_DECREF(head_list);
    if (!head)
        return nullptr;
    PyObject *r = PyUnicode_FromFormat("%U, %U, and %U", head, PyList_GET_ITEM(names, n - 2),
                                       PyList_GET_ITEM(names, n - 1));
    Py_DECREF(head);
    return r;
}

void missing_arguments(FunctionObject *f, PyObject **slots, Py_ssize_t start, Py_ssize_t end, const char *kind) {
    PyObject *names = PyList_New(0);
    if (!names)
        return;
    for (Py_ssize_t i = start; i < end; ++i) {
        if (slots[i])
            continue;
        PyObject *r = PyObject_Repr(f->params[i].name);
        if (!r || PyList_Append(names, r) < 0) {
            Py_XDECREF(r);
            Py_DECREF(names);
            return;
        }
        Py_DECREF(r);
    }
    Py_ssize_t n = PyList_GET_SIZE(names);
    PyObject *joined = join_names(names);
    if (joined)
        PyErr_Format(PyExc_TypeError, "%U() missing %zd required %s argument%s: %U", f->qualname, n, kind,
                     n == 1 ? "" : "s", joined);
    Py_XDECREF(joined);
    Py_DECREF(names);
}

void too_many_positional(FunctionObject *f, PyObject **slots, Py_ssize_t given) {
    Py_ssize_t kwonly_given = 0;
    for (Py_ssize_t i = 0; i < f->n_params; ++i)
        if (f->params[i].kind == Kind::keyword_only && slots[i])
            ++kwonly_given;
    const Py_ssize_t argcount = f->n_positional;
    bool plural;
    PyObject *sig;
    if (f->n_defaults) {
        plural = true;
        sig = PyUnicode_FromFormat("from %zd to %zd", argcount - f->n_defaults, argcount);
    } else {
        plural = argcount != 1;
        sig = PyUnicode_FromFormat("%zd", argcount);
    }
    if (!sig)
        return;
    PyObject *kwonly_sig =
        kwonly_given ? PyUnicode_FromFormat(" positional argument%s (and %zd keyword-only argument%s)",
                                            given != 1 ? "s" : "", kwonly_given, kwonly_given != 1 ? "s" : "")
                     : PyUnicode_FromString("");
    if (kwonly_sig)
        PyErr_Format(PyExc_TypeError, "%U() takes %U positional argument%s but %zd%U %s given", f->qualname, sig,
                     plural ? "s" : "", given, kwonly_sig, given == 1 && !kwonly_given ? "was" : "were");
    Py_XDECREF(kwonly_sig);
    Py_DECREF(sig);
}

#if PY_VERSION_HEX >= 0x030D0000
// The keyword a misspelt one most likely meant, by the measure CPython uses for its "Did you
// mean" hints (a Levenshtein distance where a case change costs half a move); nullptr for none.
constexpr size_t kMoveCost = 2, kCaseCost = 1, kMaxStringSize = 40;

size_t substitution_cost(char a, char b) {
    if ((a & 31) != (b & 31))
        return kMoveCost;
    if (a == b)
        return 0;
    if ('A' <= a && a <= 'Z')
        a += 'a' - 'A';
    if ('A' <= b && b <= 'Z')
        b += 'a' - 'A';
    return a == b ? kCaseCost : kMoveCost;
}

size_t levenshtein(const char *a, size_t a_size, const char *b, size_t b_size, size_t max_cost) {
    if (a == b)
        return 0;
    while (a_size && b_size && a[0] == b[0]) {
        ++a, ++b;
        --a_size, --b_size;
    }
    while (a_size && b_size && a[a_size - 1] == b[b_size - 1])
        --a_size, --b_size;
    if (a_size == 0 || b_size == 0)
        return (a_size + b_size) * kMoveCost;
    if (a_size > kMaxStringSize || b_size > kMaxStringSize)
        return max_cost + 1;
    if (b_size < a_size) {
        std::swap(a, b);
        std::swap(a_size, b_size);
    }
    if ((b_size - a_size) * kMoveCost > max_cost)
        return max_cost + 1;
    size_t buffer[kMaxStringSize];
    size_t tmp = kMoveCost;
    for (size_t i = 0; i < a_size; ++i) {
        buffer[i] = tmp;
        tmp += kMoveCost;
    }
    size_t result = 0;
    for (size_t b_index = 0; b_index < b_size; ++b_index) {
        char code = b[b_index];
        size_t distance = result = b_index * kMoveCost;
        size_t minimum = SIZE_MAX;
        for (size_t index = 0; index < a_size; ++index) {
            size_t substitute = distance + substitution_cost(code, a[index]);
            distance = buffer[index];
            size_t insert_delete = std::min(result, distance) + kMoveCost;
            result = std::min(insert_delete, substitute);
            buffer[index] = result;
            minimum = std::min(minimum, result);
        }
        if (minimum > max_cost)
            return max_cost + 1;
    }
    return result;
}

PyObject *suggestion(FunctionObject *f, PyObject *keyword) {
    Py_ssize_t name_size;
    const char *name = PyUnicode_AsUTF8AndSize(keyword, &name_size);
    if (!name) {
        PyErr_Clear();
        return nullptr;
    }
    PyObject *best = nullptr;
    Py_ssize_t best_distance = PY_SSIZE_T_MAX;
    for (Py_ssize_t i = 0; i < f->n_params; ++i) {
        const Param &p = f->params[i];
        if (p.kind != Kind::positional && p.kind != Kind::keyword_only)
            continue;
        if (PyUnicode_Compare(p.name, keyword) == 0)
            continue;
        Py_ssize_t item_size;
        const char *item = PyUnicode_AsUTF8AndSize(p.name, &item_size);
        if (!item) {
            PyErr_Clear();
            return nullptr;
        }
        Py_ssize_t max_distance = (name_size + item_size + 3) * static_cast<Py_ssize_t>(kMoveCost) / 6;
        max_distance = std::min(max_distance, best_distance - 1);
        if (max_distance < 0)
            continue;
        auto distance = static_cast<Py_ssize_t>(levenshtein(name, static_cast<size_t>(name_size), item,
                                                            static_cast<size_t>(item_size),
                                                            static_cast<size_t>(max_distance)));
        if (distance > max_distance)
            continue;
        if (!best || distance < best_distance) {
            best = p.name;
            best_distance = distance;
        }
    }
    return best;
}
#endif

void unexpected_keyword(FunctionObject *f, PyObject *keyword) {
#if PY_VERSION_HEX >= 0x030D0000
    if (PyObject *hint = suggestion(f, keyword)) {
        PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'. Did you mean '%S'?",
                     f->qualname, keyword, hint);
        return;
    }
#endif
    PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'", f->qualname, keyword);
}

Py_ssize_t find_keyword(FunctionObject *f, PyObject *keyword) {
    for (Py_ssize_t i = 0; i < f->n_params; ++i)
        if (f->params[i].name == keyword &&
            (f->params[i].kind == Kind::positional || f->params[i].kind == Kind::keyword_only))
            return i;
    for (Py_ssize_t i = 0; i < f->n_params; ++i) {
        const Param &p = f->params[i];
        if ((p.kind == Kind::positional || p.kind == Kind::keyword_only) && PyUnicode_Compare(p.name, keyword) == 0)
            return i;
    }
    return -1;
}

PyObject *bind_and_call(FunctionObject *f, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *slots[kMaxParams] = {};  // borrowed, apart from the *args tuple and **kwargs dict
    PyObject *packed_args = nullptr, *packed_kwargs = nullptr;
    PyObject *result = nullptr;

    if (f->var_kwargs >= 0) {
        packed_kwargs = PyDict_New();
        if (!packed_kwargs)
            return nullptr;
        slots[f->var_kwargs] = packed_kwargs;
    }
    const Py_ssize_t n = nargs < f->n_positional ? nargs : f->n_positional;
    for (Py_ssize_t i = 0; i < n; ++i)
        slots[i] = args[i];
    if (f->var_args >= 0) {
        packed_args = PyTuple_New(nargs - n);
        if (!packed_args)
            goto done;
        for (Py_ssize_t i = n; i < nargs; ++i)
            PyTuple_SET_ITEM(packed_args, i - n, Py_NewRef(args[i]));
        slots[f->var_args] = packed_args;
    }

    if (kwnames) {
        const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject *keyword = PyTuple_GET_ITEM(kwnames, k);
            PyObject *value = args[nargs + k];
            if (!PyUnicode_Check(keyword)) {
                PyErr_Format(PyExc_TypeError, "%U() keywords must be strings", f->qualname);
                goto done;
            }
            Py_ssize_t j = find_keyword(f, keyword);
            if (j < 0) {
                if (PyErr_Occurred())
                    goto done;
                if (!packed_kwargs) {
                    unexpected_keyword(f, keyword);
                    goto done;
                }
                if (PyDict_SetItem(packed_kwargs, keyword, value) < 0)
                    goto done;
                continue;
            }
            if (slots[j]) {
                PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'", f->qualname, keyword);
                goto done;
            }
            slots[j] = value;
        }
    }

    if (nargs > f->n_positional && f->var_args < 0) {
        too_many_positional(f, slots, nargs);
        goto done;
    }
    if (nargs < f->n_positional) {
        const Py_ssize_t required = f->n_positional - f->n_defaults;
        for (Py_ssize_t i = nargs; i < required; ++i) {
            if (!slots[i]) {
                missing_arguments(f, slots, 0, required, "positional");
                goto done;
            }
        }
        for (Py_ssize_t i = required; i < f->n_positional; ++i)
            if (!slots[i])
                slots[i] = f->params[i].default_value;
    }
    if (f->n_kwonly) {
        bool missing = false;
        for (Py_ssize_t i = 0; i < f->n_params; ++i) {
            if (f->params[i].kind != Kind::keyword_only || slots[i])
                continue;
            if (f->params[i].default_value)
                slots[i] = f->params[i].default_value;
            else
                missing = true;
        }
        if (missing) {
            Py_ssize_t start = f->var_args + 1, end = start + f->n_kwonly;
            missing_arguments(f, slots, start, end, "keyword-only");
            goto done;
        }
    }

    result = f->body.call(f->body.data, slots);
done:
    Py_XDECREF(packed_args);
    Py_XDECREF(packed_kwargs);
    return result;
}

PyObject *function_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    FunctionObject *f = as_function(self);
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    // The common call: every parameter given by position.
    if (f->plain && nargs == f->n_positional && (!kwnames || PyTuple_GET_SIZE(kwnames) == 0))
        return f->body.call(f->body.data, args);
    return bind_and_call(f, args, nargs, kwnames);
}

// ---- the type ------------------------------------------------------------------------------------

int function_traverse(PyObject *self, visitproc visit, void *arg) {
    FunctionObject *f = as_function(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->dict);
    Py_VISIT(f->module);
    Py_VISIT(f->doc);
    Py_VISIT(f->signature);
    for (Py_ssize_t i = 0; i < f->n_params; ++i)
        Py_VISIT(f->params[i].default_value);
    return 0;
}

// Breaks cycles through the attributes; names and defaults stay, so a call still works.
int function_clear(PyObject *self) {
    FunctionObject *f = as_function(self);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->signature);
    return 0;
}

void function_dealloc(PyObject *self) {
    PyTypeObject *type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    FunctionObject *f = as_function(self);
    function_clear(self);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    if (f->params) {
        for (Py_ssize_t i = 0; i < f->n_params; ++i) {
            Py_XDECREF(f->params[i].name);
            Py_XDECREF(f->params[i].default_value);
        }
        PyMem_Free(f->params);
    }
    if (f->body.free)
        f->body.free(f->body.data);
    PyObject_GC_Del(self);
    Py_DECREF(type);
}

// As a Python function: looked up on an instance, a bound method; on the class, itself.
PyObject *function_get(PyObject *self, PyObject *obj, PyObject *) {
    if (!obj || obj == Py_None)
        return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

PyObject *function_repr(PyObject *self) {
    return PyUnicode_FromFormat("<compiled function %U at %p>", as_function(self)->qualname, self);
}

// Pickled by reference, as Python functions are.
PyObject *function_reduce(PyObject *self, PyObject *) { return Py_NewRef(as_function(self)->qualname); }

PyObject *get_name(PyObject *self, void *) { return Py_NewRef(as_function(self)->name); }
PyObject *get_qualname(PyObject *self, void *) { return Py_NewRef(as_function(self)->qualname); }

int set_str(PyObject **slot, PyObject *value, const char *what) {
    if (!value || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
        return -1;
    }
    PyObject *old = *slot;
    *slot = Py_NewRef(value);
    Py_XDECREF(old);
    return 0;
}
int set_name(PyObject *self, PyObject *value, void *) { return set_str(&as_function(self)->name, value, "__name__"); }
int set_qualname(PyObject *self, PyObject *value, void *) {
    return set_str(&as_function(self)->qualname, value, "__qualname__");
}

PyObject *get_module(PyObject *self, void *) {
    PyObject *m = as_function(self)->module;
    return Py_NewRef(m ? m : Py_None);
}
int replace(PyObject **slot, PyObject *value) {
    PyObject *old = *slot;
    *slot = Py_XNewRef(value);
    Py_XDECREF(old);
    return 0;
}
int set_module(PyObject *self, PyObject *value, void *) { return replace(&as_function(self)->module, value); }
PyObject *get_doc(PyObject *self, void *) {
    PyObject *d = as_function(self)->doc;
    return Py_NewRef(d ? d : Py_None);
}
int set_doc(PyObject *self, PyObject *value, void *) { return replace(&as_function(self)->doc, value); }

// inspect.Signature of the parameters, made on first use.
PyObject *get_signature(PyObject *self, void *) {
    FunctionObject *f = as_function(self);
    if (f->signature)
        return Py_NewRef(f->signature);
    PyObject *inspect = PyImport_ImportModule("inspect");
    if (!inspect)
        return nullptr;
    PyObject *parameter = PyObject_GetAttrString(inspect, "Parameter");
    PyObject *signature_type = PyObject_GetAttrString(inspect, "Signature");
    PyObject *params = PyList_New(0);
    PyObject *kwargs = PyDict_New();
    PyObject *result = nullptr;
    if (!parameter || !signature_type || !params || !kwargs)
        goto done;
    for (Py_ssize_t i = 0; i < f->n_params; ++i) {
        const Param &p = f->params[i];
        const char *kind = p.kind == Kind::positional       ? "POSITIONAL_OR_KEYWORD"
                           : p.kind == Kind::var_positional ? "VAR_POSITIONAL"
                           : p.kind == Kind::keyword_only   ? "KEYWORD_ONLY"
                                                            : "VAR_KEYWORD";
        PyObject *kind_value = PyObject_GetAttrString(parameter, kind);
        if (!kind_value)
            goto done;
        PyDict_Clear(kwargs);
        if (p.default_value && PyDict_SetItemString(kwargs, "default", p.default_value) < 0) {
            Py_DECREF(kind_value);
            goto done;
        }
        PyObject *pos = PyTuple_Pack(2, p.name, kind_value);
        Py_DECREF(kind_value);
        if (!pos)
            goto done;
        PyObject *param = PyObject_Call(parameter, pos, kwargs);
        Py_DECREF(pos);
        if (!param || PyList_Append(params, param) < 0) {
            Py_XDECREF(param);
            goto done;
        }
        Py_DECREF(param);
    }
    result = PyObject_CallOneArg(signature_type, params);
    if (result)
        f->signature = Py_NewRef(result);
done:
    Py_XDECREF(kwargs);
    Py_XDECREF(params);
    Py_XDECREF(signature_type);
    Py_XDECREF(parameter);
    Py_DECREF(inspect);
    return result;
}

PyGetSetDef function_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__module__", get_module, set_module, nullptr, nullptr},
    {"__doc__", get_doc, set_doc, nullptr, nullptr},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef function_members[] = {
    {"__vectorcalloffset__", NORVANE_T_PYSSIZET, offsetof(FunctionObject, vectorcall), NORVANE_READONLY, nullptr},
    {"__dictoffset__", NORVANE_T_PYSSIZET, offsetof(FunctionObject, dict), NORVANE_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject *function_type() {
    // One type per binary, made once (under the GIL, at module import) and kept for the process.
    static PyTypeObject *type = [] {
        PyType_Slot slots[] = {
            {Py_tp_dealloc, reinterpret_cast<void *>(function_dealloc)},
            {Py_tp_traverse, reinterpret_cast<void *>(function_traverse)},
            {Py_tp_clear, reinterpret_cast<void *>(function_clear)},
            {Py_tp_call, reinterpret_cast<void *>(PyVectorcall_Call)},
            {Py_tp_descr_get, reinterpret_cast<void *>(function_get)},
            {Py_tp_repr, reinterpret_cast<void *>(function_repr)},
            {Py_tp_getset, function_getset},
            {Py_tp_members, function_members},
            {Py_tp_methods, function_methods},
            {0, nullptr},
        };
        static PyType_Spec spec = {
            "compiled_function", sizeof(FunctionObject), 0,
            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_HAVE_VECTORCALL |
                Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
            nullptr};
        spec.slots = slots;
        auto *t = reinterpret_cast<PyTypeObject *>(PyType_FromSpec(&spec));
        if (!t)
            throw nb::python_error();
        return t;
    }();
    return type;
}

}  // namespace

nb::object make(nb::handle module, const char *name, nb::handle qualname, Spec &&spec, Body body) {
    // The body is owned from here on: freed with the object, or now if no object is made.
    struct Guard {
        Body &b;
        ~Guard() {
            if (b.free)
                b.free(b.data);
        }
    } guard{body};

    const auto n = static_cast<Py_ssize_t>(spec.params.size());
    if (n > kMaxParams)
        throw std::logic_error("compiled function has too many parameters");
    // The order of a `def`: positional (defaults trailing), *args, keyword-only, **kwargs.
    Py_ssize_t n_positional = 0, n_defaults = 0, var_args = -1, var_kwargs = -1, n_kwonly = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        ParamSpec &p = spec.params[i];
        if (var_kwargs >= 0)
            throw std::logic_error("no parameter may follow **kwargs");
        switch (p.kind) {
        case Kind::positional:
            if (var_args >= 0) {
                p.kind = Kind::keyword_only;
                ++n_kwonly;
            } else {
                if (!p.default_value.is_valid() && n_defaults)
                    throw std::logic_error("parameter without default follows parameter with default");
                ++n_positional;
                n_defaults += p.default_value.is_valid();
            }
            break;
        case Kind::var_positional:
            if (var_args >= 0)
                throw std::logic_error("two *args parameters");
            var_args = i;
            break;
        case Kind::var_keyword:
            var_kwargs = i;
            break;
        case Kind::keyword_only:
            break;
        }
    }

    if (!rethrow) {
        rethrow = nb::cpp_function([] {
                      std::exception_ptr p = std::move(pending);
                      pending = nullptr;
                      std::rethrow_exception(p);
                  }).release().ptr();
    }
    PyTypeObject *type = function_type();
    auto *f = PyObject_GC_New(FunctionObject, type);
    if (!f)
        throw nb::python_error();
    f->vectorcall = function_vectorcall;
    f->dict = f->module = f->doc = f->signature = nullptr;
    f->name = f->qualname = nullptr;
    f->params = nullptr;
    f->n_params = 0;
    f->body = Body{nullptr, nullptr, nullptr};
    nb::object result = nb::steal(reinterpret_cast<PyObject *>(f));  // deallocates cleanly from here on

    f->params = static_cast<Param *>(PyMem_Calloc(n ? static_cast<size_t>(n) : 1, sizeof(Param)));
    if (!f->params)
        throw std::bad_alloc();
    f->n_params = n;
    for (Py_ssize_t i = 0; i < n; ++i) {
        f->params[i].name = PyUnicode_InternFromString(spec.params[i].name);
        if (!f->params[i].name)
            throw nb::python_error();
        f->params[i].default_value = spec.params[i].default_value.is_valid()
                                         ? spec.params[i].default_value.inc_ref().ptr()
                                         : nullptr;
        f->params[i].kind = spec.params[i].kind;
    }
    f->n_positional = n_positional;
    f->n_defaults = n_defaults;
    f->var_args = var_args;
    f->var_kwargs = var_kwargs;
    f->n_kwonly = n_kwonly;
    f->plain = var_args < 0 && var_kwargs < 0 && n_kwonly == 0;

    f->name = PyUnicode_FromString(name);
    if (!f->name)
        throw nb::python_error();
    f->qualname = qualname.is_valid() ? Py_NewRef(qualname.ptr()) : Py_NewRef(f->name);
    if (!PyUnicode_Check(f->qualname))
        throw std::logic_error("a compiled function's qualified name must be a str");
    f->module = PyObject_GetAttrString(module.ptr(), "__name__");
    if (!f->module)
        throw nb::python_error();
    if (spec.doc) {
        f->doc = PyUnicode_FromString(spec.doc);
        if (!f->doc)
            throw nb::python_error();
    }
    f->body = body;
    body = Body{nullptr, nullptr, nullptr};  // the object owns it now
    PyObject_GC_Track(reinterpret_cast<PyObject *>(f));
    return result;
}

PyObject *raise_current_exception() noexcept {
    if (!rethrow) {
        PyErr_SetString(PyExc_SystemError, "compiled function failed before its module was initialised");
        return nullptr;
    }
    pending = std::current_exception();
    PyObject *r = PyObject_CallNoArgs(rethrow);
    Py_XDECREF(r);
    if (!PyErr_Occurred())
        PyErr_SetString(PyExc_SystemError, "a compiled function failed without setting an error");
    return nullptr;
}

}  // namespace norvane::function_detail
