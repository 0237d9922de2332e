// Compiled functions with Python signatures: the type, and the twin that binds their arguments.
#include "common/function.hpp"

#include <string>

#include "common/py.hpp"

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

// inspect.signature, taken when the first function is made (at module import), kept for the process.
PyObject *signature_of = nullptr;

struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject *dict;  // __dict__ (created on first use)
    PyObject *twin;  // the `def` that binds every call but the plain one; holds the names and defaults
    Body body;
    Py_ssize_t n_params;  // the body's arity
    bool plain;           // positional parameters only: a call by position alone needs no binding
};

FunctionObject *as_function(PyObject *self) { return reinterpret_cast<FunctionObject *>(self); }

PyObject *function_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    FunctionObject *f = as_function(self);
    // The common call: every parameter given by position.
    if (f->plain && PyVectorcall_NARGS(nargsf) == f->n_params && (!kwnames || PyTuple_GET_SIZE(kwnames) == 0))
        return f->body.run(f->body.data, args);
    // Any other call: the twin binds it (or raises CPython's TypeError) and returns the tuple of
    // parameter values, which stays alive while the body borrows them.
    PyObject *bound = PyObject_Vectorcall(f->twin, args, nargsf, kwnames);
    if (!bound)
        return nullptr;
    if (!PyTuple_CheckExact(bound) || PyTuple_GET_SIZE(bound) != f->n_params) {  // a twin tampered with
        Py_DECREF(bound);
        PyErr_SetString(PyExc_SystemError, "a compiled function's binding returned the wrong values");
        return nullptr;
    }
    PyObject *result = f->body.run(f->body.data, PySequence_Fast_ITEMS(bound));
    Py_DECREF(bound);
    return result;
}

// ---- the type ------------------------------------------------------------------------------------

int function_traverse(PyObject *self, visitproc visit, void *arg) {
    FunctionObject *f = as_function(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->dict);
    Py_VISIT(f->twin);
    return 0;
}

// Breaks cycles through the attribute dict; the twin stays (its own clear breaks cycles through
// its attributes), so a call still works.
int function_clear(PyObject *self) {
    Py_CLEAR(as_function(self)->dict);
    return 0;
}

void function_dealloc(PyObject *self) {
    PyTypeObject *type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    FunctionObject *f = as_function(self);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->twin);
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

PyObject *qualname_of(PyObject *self) { return PyObject_GetAttrString(as_function(self)->twin, "__qualname__"); }

PyObject *function_repr(PyObject *self) {
    PyObject *qualname = qualname_of(self);
    if (!qualname)
        return nullptr;
    PyObject *r = PyUnicode_FromFormat("<compiled function %S at %p>", qualname, self);
    Py_DECREF(qualname);
    return r;
}

// Pickled by reference, as Python functions are.
PyObject *function_reduce(PyObject *self, PyObject *) { return qualname_of(self); }

// __name__, __qualname__, __module__, __doc__: the twin's, read and written with a Python
// function's own rules (a name must be a str, ...), so binding errors always name the current one.
PyObject *get_twin_attr(PyObject *self, void *name) {
    return PyObject_GetAttrString(as_function(self)->twin, static_cast<const char *>(name));
}
int set_twin_attr(PyObject *self, PyObject *value, void *name) {
    return PyObject_SetAttrString(as_function(self)->twin, static_cast<const char *>(name), value);
}

PyObject *get_signature(PyObject *self, void *) { return PyObject_CallOneArg(signature_of, as_function(self)->twin); }

char kName[] = "__name__", kQualname[] = "__qualname__", kModule[] = "__module__", kDoc[] = "__doc__";

PyGetSetDef function_getset[] = {
    {kName, get_twin_attr, set_twin_attr, nullptr, kName},
    {kQualname, get_twin_attr, set_twin_attr, nullptr, kQualname},
    {kModule, get_twin_attr, set_twin_attr, nullptr, kModule},
    {kDoc, get_twin_attr, set_twin_attr, nullptr, kDoc},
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
        return reinterpret_cast<PyTypeObject *>(steal_or_throw(PyType_FromSpec(&spec)).release().ptr());
    }();
    return type;
}

// The twin of a parameter list: `def name(a, b=None, *args, c=None, **kw): return (a, b, args, c, kw,)`
// defined in the module's name, its placeholder defaults then replaced by the real ones.
nb::object make_twin(nb::handle module, const char *name, nb::handle qualname, const Spec &spec) {
    std::string params, values;
    nb::list defaults;
    nb::dict kwdefaults;
    bool keyword_only = false;  // past *args
    for (const ParamSpec &p : spec.params) {
        params += p.kind == Kind::var_positional ? ", *" : p.kind == Kind::var_keyword ? ", **" : ", ";
        params += p.name;
        values += p.name;
        values += ", ";
        keyword_only |= p.kind == Kind::var_positional;
        if (p.default_value.is_valid()) {
            params += "=None";
            if (keyword_only)
                kwdefaults[p.name] = p.default_value;
            else
                defaults.append(p.default_value);
        }
    }
    std::string source = "def " + std::string(name) + "(" + params.substr(params.empty() ? 0 : 2) +
                         "):\n    return (" + values + ")\n";
    static const Name kModuleName{"__name__"};
    nb::dict ns;
    ns["__name__"] = getattr(module, kModuleName);
    steal_or_throw(PyRun_String(source.c_str(), Py_file_input, ns.ptr(), ns.ptr()));
    nb::object twin = ns[name];
    if (defaults.size())
        twin.attr("__defaults__") = nb::tuple(defaults);
    if (kwdefaults.size())
        twin.attr("__kwdefaults__") = kwdefaults;
    if (qualname.is_valid())
        twin.attr("__qualname__") = qualname;
    if (spec.doc)
        twin.attr("__doc__") = nb::str(spec.doc);
    return twin;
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

    static const Name kSignature{"signature"};
    if (!signature_of)
        signature_of = getattr(import_module("inspect"), kSignature).release().ptr();
    nb::object twin = make_twin(module, name, qualname, spec);
    bool plain = true;
    for (const ParamSpec &p : spec.params)
        plain &= p.kind == Kind::positional;

    auto *f = PyObject_GC_New(FunctionObject, function_type());
    if (!f)
        throw nb::python_error();
    f->vectorcall = function_vectorcall;
    f->dict = nullptr;
    f->twin = twin.release().ptr();
    f->body = body;
    body = Body{nullptr, nullptr, nullptr};  // the object owns it now
    f->n_params = static_cast<Py_ssize_t>(spec.params.size());
    f->plain = plain;
    PyObject_GC_Track(reinterpret_cast<PyObject *>(f));
    return nb::steal(reinterpret_cast<PyObject *>(f));
}

}  // namespace norvane::function_detail
