// Credentials.__init__: binds (self, aws_access_key_id, aws_secret_access_key)
// from the call's positional arguments and keywords, then stores the two.
#include "module/constants.h"
#include "module/entries.h"

namespace skyrig {

namespace {

constexpr Py_ssize_t kParameterCount = 3;

// Binding finishes before anything is stored, so a bad call leaves the object untouched. The two
// assignments are separate steps: if the second raises, the first attribute stays set.
class CredentialsInit : public Body {
public:
    using Body::Body;

    Ref run(Handle args, Handle keywords) {
        bind_arguments(args, keywords);
        set_attribute(values_[0], py_name.aws_access_key_id, values_[1]);
        set_attribute(values_[0], py_name.aws_secret_access_key, values_[2]);
        return Ref::none();
    }

private:
    void bind_arguments(Handle args, Handle keywords, int line = __builtin_LINE()) {
        at(line);
        const Py_ssize_t given = PyTuple_GET_SIZE(args.get());
        // Without keywords nothing can fill a gap, so only exactly three arguments pass. With
        // keywords only an excess fails here, and a shortage is left to bind_keywords().
        if (given > kParameterCount || (!keywords && given != kParameterCount)) {
            raise_count(given);
        }
        for (Py_ssize_t i = 0; i < given; ++i)
            values_[i] = Ref::borrow(PyTuple_GET_ITEM(args.get(), i));
        if (keywords) bind_keywords(keywords, given);
    }

    // The parameters after the positional ones are taken from the keywords in
    // order; the first one missing is reported by its position.  Only then are
    // leftover keywords examined, in the mapping's own order.
    void bind_keywords(Handle keywords, Py_ssize_t positional) {
        Py_ssize_t taken = 0;
        for (Py_ssize_t i = positional; i < kParameterCount; ++i) {
            // NULL means either an absent key or a failed look-up, told apart by the error
            // indicator. A value found is borrowed from the dict.
            PyObject* value = PyDict_GetItemWithError(keywords.get(), parameter(i));
            if (value == nullptr) {
                if (PyErr_Occurred()) throw_error_set();
                // The position stands in for the count: with self positional and only
                // aws_secret_access_key as a keyword, i is 1 and the message says "1 given".
                raise_count(i);
            }
            values_[i] = Ref::borrow(value);
            ++taken;
        }
        // Equal sizes mean every keyword was used. Three positional arguments plus a keyword self
        // give size 1 against 0 taken, and the check reports self as a duplicate.
        if (PyDict_GET_SIZE(keywords.get()) > taken) check_leftover_keywords(keywords, positional);
    }

    void check_leftover_keywords(Handle keywords, Py_ssize_t positional) {
        Py_ssize_t position = 0;
        PyObject* key;
        PyObject* value;
        while (PyDict_Next(keywords.get(), &position, &key, &value)) {
            // Must come first: both the comparison in parameter_index() and the %U format need a
            // str.
            if (!PyUnicode_Check(key)) {
                raise_error(PyExc_TypeError, "__init__() keywords must be strings");
            }
            const Py_ssize_t index = parameter_index(key);
            if (index < 0) {
                raise_error(PyExc_TypeError, "__init__() got an unexpected keyword argument '%U'",
                            key);
            }
            // Keywords already taken have an index of at least `positional`, so they pass.
            if (index < positional) {
                raise_error(PyExc_TypeError,
                            "__init__() got multiple values for keyword argument '%U'", key);
            }
        }
    }

    static PyObject* parameter(Py_ssize_t index) {
        PyObject* const parameters[kParameterCount] = {py_name.self, py_name.aws_access_key_id,
                                                       py_name.aws_secret_access_key};
        return parameters[index];
    }

    static Py_ssize_t parameter_index(PyObject* key) {
        // Identity settles the usual case, as the parameter names are interned; the second loop
        // catches an equal str that is a different object.
        for (Py_ssize_t i = 0; i < kParameterCount; ++i) {
            if (key == parameter(i)) return i;
        }
        for (Py_ssize_t i = 0; i < kParameterCount; ++i) {
            if (PyUnicode_Compare(key, parameter(i)) == 0) return i;
        }
        return -1;
    }

    [[noreturn]] static void raise_count(Py_ssize_t given) {
        raise_error(PyExc_TypeError, "__init__() takes exactly 3 positional arguments (%zd given)",
                    given);
    }

    void set_attribute(Handle object, Handle name, Handle value, int line = __builtin_LINE()) {
        at(line);
        require_status(PyObject_SetAttr(object.get(), name.get(), value.get()));
    }

    // Indexed as parameter() is. The references are owned because setting an attribute can run
    // Python code that changes the keywords dict.
    Ref values_[kParameterCount];
};

}  // namespace

// The assertion below compares only the number of parameters, so their order must be kept in step
// with parameter() by hand.
constexpr Entry entries::credentials_init = {
    SKYRIG_ENTRY_NAMES("Credentials.", "__init__"),
    Convention::arguments_and_keywords,
    nullptr,
    {"self", "aws_access_key_id", "aws_secret_access_key"},
    {},
    __LINE__,
    enter_arguments_and_keywords<CredentialsInit>,
};

// The body binds exactly the entry's parameters.
static_assert(entries::credentials_init.parameters.size() == kParameterCount,
              "Credentials.__init__ binds as many arguments as its code object names");

}  // namespace skyrig
