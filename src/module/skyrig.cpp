// The module definition, the exported entry and initialisation.
#include <cstdio>

#include "module/constants.h"
#include "module/entries.h"
#include "module/errors.h"
#include "module/process.h"

namespace skyrig {

namespace {

// The version the module reports having been built against: that of the
// headers it is compiled with, unless the build sets another for testing.
#if defined(SKYRIG_BUILT_MAJOR) && defined(SKYRIG_BUILT_MINOR)
constexpr int kBuiltMajor = SKYRIG_BUILT_MAJOR;
constexpr int kBuiltMinor = SKYRIG_BUILT_MINOR;
#else
constexpr int kBuiltMajor = PY_MAJOR_VERSION;
constexpr int kBuiltMinor = PY_MINOR_VERSION;
#endif

// --- create step ---------------------------------------------------------

void refuse_interpreter_change() {
    PyInterpreterState* current = PyInterpreterState_Get();
    if (process::first_interpreter == nullptr) process::first_interpreter = current;
    if (process::first_interpreter == current) return;
    raise_error(PyExc_ImportError,
                "Interpreter change detected - this module can only be loaded into one "
                "interpreter per process.");
}

struct SpecAttribute {
    const char* spec_name;
    const char* module_name;
    bool copied_when_none;
};

constexpr SpecAttribute kSpecAttributes[] = {
    {"loader", "__loader__", true},
    {"origin", "__file__", true},
    {"parent", "__package__", true},
    {"submodule_search_locations", "__path__", false},
};

// A spec without one of these attributes is no error: it is skipped.
void copy_spec_attribute(Handle spec, Handle module_dict, const SpecAttribute& attribute) {
    Ref value = attr_if_any(spec, attribute.spec_name);
    if (!value || (is_none(value) && !attribute.copied_when_none)) return;
    require_status(PyDict_SetItem(module_dict.get(), name(attribute.module_name).get(), value.get()));
}

Ref create_module(Handle spec) {
    refuse_interpreter_change();
    if (Handle initialised = process::initialised_module.get()) {
        // The interpreter's module creation clears the state pointer of the
        // module this step returns, and the exec step that follows allocates
        // a new state block; release the old one first, or every import
        // after `del sys.modules["skyrig"]` loses it.
        PyMem_Free(PyModule_GetState(initialised.get()));
        return Ref::borrow(initialised);
    }
    Ref module = require(PyModule_NewObject(attr(spec, "name").get()));
    Handle module_dict = PyModule_GetDict(module.get());
    for (const SpecAttribute& attribute : kSpecAttributes) {
        copy_spec_attribute(spec, module_dict, attribute);
    }
    return module;
}

// --- exec step -----------------------------------------------------------

void warn_on_version_mismatch() {
    int major = 0;
    int minor = 0;
    std::sscanf(Py_GetVersion(), "%d.%d", &major, &minor);
    if (major == kBuiltMajor && minor == kBuiltMinor) return;
    char built[32];
    char running[32];
    char message[200];
    PyOS_snprintf(built, sizeof built, "%d.%d", kBuiltMajor, kBuiltMinor);
    PyOS_snprintf(running, sizeof running, "%d.%d", major, minor);
    PyOS_snprintf(message, sizeof message,
                  "compiletime version %s of module '%.100s' does not match runtime version %s",
                  built, "skyrig", running);
    require_status(PyErr_WarnEx(nullptr, message, 1));
}

// The steps of initialisation from the adoption of the module on.  A failure
// among them carries the "init skyrig" traceback entry.
class Initialisation : public Body {
public:
    explicit Initialisation(Handle module)
        : Body("init skyrig", PyModule_GetDict(module.get())),
          module_(module),
          namespace_(PyModule_GetDict(module.get())) {}

    void run() {
        adopt_module();
        release_at_exit();
        bind(py_name.__builtins__, process::builtins);
        add_to_module_table();
        fetch_open();
        bind(py_name.os, import(py_name.os));
        bind(py_name.boto3, import(py_name.boto3));
        bind(py_name.csv, import(py_name.csv));
        bind(py_name.ClientError, import_client_error());
        bind(py_name.CREDENTIALS_FILE_PATH, py_default.CREDENTIALS_FILE_PATH);
        bind(py_name.IMAGE_ID, py_default.IMAGE_ID);
        bind(py_name.REGION_NAME, py_default.REGION_NAME);
        bind(py_name.KEY_NAME, py_default.KEY_NAME);
        bind(py_name.SECURITY_GROUP_NAME, py_default.SECURITY_GROUP_NAME);
        bind(py_name.INSTANCE_TAG, py_default.INSTANCE_TAG);
        bind(py_name.Credentials, make_credentials_class());
        bind(py_name.read_credentials_file, function(entries::read_credentials_file));
        bind(py_name.create_instance, function(entries::create_instance));
        bind(py_name.main, function(entries::main));
        bind(py_name.__test__, require(PyDict_New()));
    }

private:
    void adopt_module(int line = __builtin_LINE()) {
        at(line);
        process::initialised_module.adopt(module_);
        process::builtins.set(require(PyImport_ImportModule("builtins")));
    }

    void release_at_exit(int line = __builtin_LINE()) {
        at(line);
        process::initialised_module.release_at_exit();
    }

    // Imported under another name, for example inside a package, the module
    // still answers to "skyrig"; an existing entry of that name stays.
    void add_to_module_table(int line = __builtin_LINE()) {
        at(line);
        PyObject* modules = PyImport_GetModuleDict();
        if (require_status(PySequence_Contains(modules, py_text.module_name)) == 0) {
            require_status(PyObject_SetItem(modules, py_text.module_name, module_.get()));
        }
    }

    void fetch_open(int line = __builtin_LINE()) {
        at(line);
        Ref open = Ref::steal(PyObject_GetAttr(process::builtins.get(), py_name.open));
        if (!open) {
            PyErr_Clear();
            raise_error(PyExc_NameError, "name '%U' is not defined", py_name.open);
        }
        process::builtin_open.set(std::move(open));
    }

    Ref import(Handle name, Handle fromlist = {}, int line = __builtin_LINE()) {
        at(line);
        Ref locals = require(PyDict_New());
        Ref from = fromlist ? Ref::borrow(fromlist) : require(PyList_New(0));
        return require(PyImport_ImportModuleLevelObject(name.get(), namespace_.get(), locals.get(),
                                                        from.get(), 0));
    }

    Ref import_client_error(int line = __builtin_LINE()) {
        Ref fromlist = require(PyList_New(1));
        PyList_SET_ITEM(fromlist.get(), 0, Py_NewRef(py_name.ClientError));
        Ref exceptions = import(py_text.botocore_exceptions, fromlist, line);
        Ref client_error = attr_if_any(exceptions, py_name.ClientError);
        if (!client_error) {
            raise_error(PyExc_ImportError, "cannot import name %S", py_name.ClientError);
        }
        return client_error;
    }

    // type("Credentials", (), {"__module__": ..., "__qualname__": ..., "__init__": ...})
    Ref make_credentials_class(int line = __builtin_LINE()) {
        at(line);
        Ref class_namespace = require(PyDict_New());
        require_status(
            PyDict_SetItem(class_namespace.get(), py_name.__module__, py_text.module_name));
        require_status(
            PyDict_SetItem(class_namespace.get(), py_name.__qualname__, py_name.Credentials));
        Ref init = function(entries::credentials_init, line);
        require_status(PyDict_SetItem(class_namespace.get(), py_name.__init__, init.get()));
        Ref bases = require(PyTuple_New(0));
        return call(reinterpret_cast<PyObject*>(&PyType_Type),
                    {py_name.Credentials, bases, class_namespace}, line);
    }

    Ref function(const Entry& entry, int line = __builtin_LINE()) {
        at(line);
        return make_function(entry, py_text.module_name, namespace_);
    }

    void bind(Handle name, Handle value, int line = __builtin_LINE()) {
        at(line);
        require_status(PyDict_SetItem(namespace_.get(), name.get(), value.get()));
    }

    Handle module_;
    Handle namespace_;
};

// The steps before adoption fail without a traceback entry.
void prepare() {
    if (process::initialised_module) {
        raise_error(PyExc_RuntimeError,
                    "Module 'skyrig' has already been imported. Re-initialisation is not "
                    "supported.");
    }
    warn_on_version_mismatch();
    make_constants();
    make_function_type();
}

// The import system removes the entry of the name it imported when the exec
// step fails; the "skyrig" entry the step added itself, for a module
// imported under another name, goes here, or every later import would find
// the half-made module.  Removing an entry needs no memory, and the error
// on its way out stays as it is.
void forget_module_table_entry(Handle module) noexcept {
    PendingError failure = PendingError::take();
    PyObject* modules = PyImport_GetModuleDict();
    PyObject* entry = PyDict_GetItemWithError(modules, py_text.module_name);
    if (entry == module.get()) PyDict_DelItem(modules, py_text.module_name);
    PyErr_Clear();
    failure.restore();
}

int exec_module(PyObject* module) noexcept {
    if (process::initialised_module.get().get() == module) return 0;
    if (!completes(prepare, "init skyrig", PyExc_ImportError)) return -1;
    Initialisation initialisation(module);
    if (completes([&] { initialisation.run(); }, "init skyrig", PyExc_ImportError)) return 0;
    initialisation.add_traceback();
    forget_module_table_entry(module);
    // The next import attempt starts again on a new module object.
    process::initialised_module.clear();
    return -1;
}

PyObject* create_step(PyObject* spec, PyModuleDef*) noexcept {
    Ref module;
    if (!completes([&] { module = create_module(spec); })) return nullptr;
    return module.release();
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(create_step)},
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT, "skyrig", nullptr, 0, nullptr, module_slots, nullptr, nullptr, nullptr,
};

}  // namespace

}  // namespace skyrig

PyMODINIT_FUNC PyInit_skyrig(void) {
    return PyModuleDef_Init(&skyrig::module_definition);
}
