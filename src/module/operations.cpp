#include "module/operations.h"

#include <cstdarg>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <string_view>
#include <unordered_map>

namespace skyrig {

namespace {

// std::allocator, except that a count too large for memory is bad_alloc: the
// standard one of newer C++ runtimes reports it through a function
// (__throw_bad_array_new_length) that older ones, which the binary wheels
// run on, do not have.
template <class T>
struct PlainAllocator {
    using value_type = T;
    // NOLINTNEXTLINE(bugprone-sizeof-expression): the buckets are pointers, and are counted so
    static constexpr std::size_t kSize = sizeof(value_type);
    static constexpr std::size_t kMost = std::numeric_limits<std::size_t>::max() / kSize;
    PlainAllocator() noexcept = default;
    template <class U>
    explicit PlainAllocator(const PlainAllocator<U>& /*other*/) noexcept {}
    T* allocate(std::size_t count) {
        if (count > kMost) throw std::bad_alloc();
        return static_cast<T*>(::operator new(count * kSize));
    }
    void deallocate(T* kept, std::size_t /*count*/) noexcept { ::operator delete(kept); }
    friend bool operator==(const PlainAllocator& /*left*/, const PlainAllocator& /*right*/) noexcept {
        return true;
    }
    friend bool operator!=(const PlainAllocator& /*left*/, const PlainAllocator& /*right*/) noexcept {
        return false;
    }
};

// The names made by name(), keyed by their own UTF-8 text: the key views the
// kept str's buffer, which lives as long as the str.  Process-lifetime state
// (see process.h), and like ProcessRef never destroyed: a static destructor
// would run after the interpreter has gone, and would leave the names it
// held unreachable, which the leak checkers report.
using NameTable =
    std::unordered_map<std::string_view, PyObject*, std::hash<std::string_view>,
                       std::equal_to<std::string_view>, PlainAllocator<std::pair<const std::string_view, PyObject*>>>;
NameTable& kept_names() {
    static NameTable* const table = new NameTable();
    return *table;
}

// The argument vector of one call, with one slot in front of the arguments
// that lets a bound method prepend self without copying
// (PY_VECTORCALL_ARGUMENTS_OFFSET).  Short vectors live here, longer ones on
// the heap: no call site's count can overrun it.
class ArgumentVector {
public:
    explicit ArgumentVector(std::size_t count) {
        if (count > kInline) {
            // PyMem_New rather than new[]: an array new of a run-time length
            // needs a newer C++ runtime than the binary wheels may assume.
            heap_.reset(PyMem_New(PyObject*, 1 + count));
            if (!heap_) {
                PyErr_NoMemory();
                throw_error_set();
            }
            slots_ = heap_.get();
        }
    }
    ArgumentVector(const ArgumentVector&) = delete;
    ArgumentVector& operator=(const ArgumentVector&) = delete;

    PyObject** arguments() noexcept { return slots_ + 1; }

private:
    static constexpr std::size_t kInline = 8;
    PyObject* inline_[1 + kInline];
    struct PyMemFree {
        void operator()(PyObject** slots) const noexcept { PyMem_Free(slots); }
    };
    std::unique_ptr<PyObject*, PyMemFree> heap_;
    PyObject** slots_ = inline_;
};

// The tuple of keyword names a vectorcall takes.  The names are interned
// constants, so the tuple for one list of them is the same at every call:
// it is built at the first call and kept for the life of the process.  The
// kept tuple holds its names, so no other name can come to share an address
// with one of them.  A list that finds its slot taken by another gets a
// tuple of its own for that call.
class KeywordNames {
public:
    Ref of(std::initializer_list<Keyword> keywords) {
        if (keywords.size() == 0) return {};
        PyObject*& kept = slots_[slot_of(keywords)];
        if (kept != nullptr && same_names(kept, keywords)) return Ref::borrow(kept);
        Ref made = require(PyTuple_New(static_cast<Py_ssize_t>(keywords.size())));
        Py_ssize_t index = 0;
        for (const Keyword& keyword : keywords) {
            PyTuple_SET_ITEM(made.get(), index++, Py_NewRef(keyword.name.get()));
        }
        // Making the tuple may have run a collection, and with it Python code
        // that filled the slot.
        if (kept == nullptr) kept = Py_NewRef(made.get());
        return made;
    }

private:
    static constexpr std::size_t kSlots = 32;

    // The first name and the count tell most lists apart; same_names()
    // settles it.  Objects are aligned to 16 bytes, so the low four bits of
    // an address are the same for all and are shifted out.
    static std::size_t slot_of(std::initializer_list<Keyword> keywords) noexcept {
        const auto first = reinterpret_cast<std::uintptr_t>(keywords.begin()->name.get());
        return ((first >> 4) + keywords.size()) % kSlots;
    }

    static bool same_names(PyObject* tuple, std::initializer_list<Keyword> keywords) noexcept {
        if (PyTuple_GET_SIZE(tuple) != static_cast<Py_ssize_t>(keywords.size())) return false;
        Py_ssize_t index = 0;
        for (const Keyword& keyword : keywords) {
            if (PyTuple_GET_ITEM(tuple, index++) != keyword.name.get()) return false;
        }
        return true;
    }

    PyObject* slots_[kSlots] = {};  // held for the life of the process
};

// Process-lifetime state (see process.h).
KeywordNames keyword_names;
// builtins.print as it was at the first print.
ProcessRef kept_print;

// `callable(*args, **keywords)` with `self`, when given, in front of the
// arguments: the new reference, or NULL with the error indicator set when the
// call failed.  With `self`, `callable` is the name of the method to call.
// Failures before the call throw.
PyObject* vectorcall(Handle callable, Handle self, std::initializer_list<Handle> args,
                     std::initializer_list<Keyword> keywords) {
    const std::size_t positional = (self ? 1 : 0) + args.size();
    ArgumentVector vector(positional + keywords.size());
    PyObject** arguments = vector.arguments();
    std::size_t count = 0;
    if (self) arguments[count++] = self.get();
    for (Handle arg : args) arguments[count++] = arg.get();
    for (const Keyword& keyword : keywords) arguments[count++] = keyword.value.get();
    Ref names_tuple = keyword_names.of(keywords);
    const std::size_t flags = positional | PY_VECTORCALL_ARGUMENTS_OFFSET;
    if (self) return PyObject_VectorcallMethod(callable.get(), arguments, flags, names_tuple.get());
    return PyObject_Vectorcall(callable.get(), arguments, flags, names_tuple.get());
}

}  // namespace

Handle name(const char* text) {
    NameTable& table = kept_names();
    auto found = table.find(text);
    if (found != table.end()) return found->second;
    Ref made = require(PyUnicode_InternFromString(text));
    Py_ssize_t size = 0;
    const char* kept_text = PyUnicode_AsUTF8AndSize(made.get(), &size);
    if (kept_text == nullptr) throw_error_set();
    table.emplace(std::string_view(kept_text, static_cast<std::size_t>(size)), made.get());
    return made.release();  // now held by the table
}

Ref str(const char* text) {
    return require(PyUnicode_FromString(text));
}

Ref format(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    PyObject* text = PyUnicode_FromFormatV(format, args);
    va_end(args);
    return require(text);
}

Ref import(const char* module) {
    return require(PyImport_ImportModule(module));
}

Ref attr(Handle object, Handle name) {
    return require(PyObject_GetAttr(object.get(), name.get()));
}

Ref attr(Handle object, const char* name) {
    return attr(object, skyrig::name(name));
}

Ref attr_if_any(Handle object, Handle name) {
    Ref value = Ref::steal(PyObject_GetAttr(object.get(), name.get()));
    if (!value) clear_error_of({PyExc_AttributeError});
    return value;
}

Ref attr_if_any(Handle object, const char* name) {
    return attr_if_any(object, skyrig::name(name));
}

void set_attr(Handle object, const char* name, Handle value) {
    require_status(PyObject_SetAttr(object.get(), skyrig::name(name).get(), value.get()));
}

Ref item(Handle object, Handle key) {
    return require(PyObject_GetItem(object.get(), key.get()));
}

Ref item(Handle object, const char* key) {
    return item(object, name(key));
}

Ref item_or_none(Handle mapping, const char* key) {
    return call_method(mapping, "get", {name(key)});
}

Ref call(Handle callable, std::initializer_list<Handle> args,
         std::initializer_list<Keyword> keywords) {
    return require(vectorcall(callable, {}, args, keywords));
}

Ref try_call(Handle callable, std::initializer_list<Handle> args,
             std::initializer_list<Keyword> keywords) {
    return Ref::steal(vectorcall(callable, {}, args, keywords));
}

Ref call_method(Handle object, Handle name, std::initializer_list<Handle> args,
                std::initializer_list<Keyword> keywords) {
    return require(vectorcall(name, object, args, keywords));
}

Ref call_method(Handle object, const char* name, std::initializer_list<Handle> args,
                std::initializer_list<Keyword> keywords) {
    return call_method(object, skyrig::name(name), args, keywords);
}

Ref concat(Handle left, Handle right) {
    // str + str is str's own concatenation whichever way the interpreter
    // reaches it; anything else, str subclasses included, takes the number
    // protocol, which consults their own methods.
    if (PyUnicode_CheckExact(left.get()) && PyUnicode_CheckExact(right.get())) {
        return require(PyUnicode_Concat(left.get(), right.get()));
    }
    return require(PyNumber_Add(left.get(), right.get()));
}

Ref list_of(std::initializer_list<Handle> items) {
    Ref result = require(PyList_New(static_cast<Py_ssize_t>(items.size())));
    Py_ssize_t index = 0;
    for (Handle element : items) PyList_SET_ITEM(result.get(), index++, Py_NewRef(element.get()));
    return result;
}

Ref dict_of(std::initializer_list<Keyword> items) {
    Ref result = require(PyDict_New());
    for (const Keyword& entry : items) {
        require_status(PyDict_SetItem(result.get(), entry.name.get(), entry.value.get()));
    }
    return result;
}

Ref list(Handle iterable) {
    return require(PySequence_List(iterable.get()));
}

void append(Handle list, Handle value) {
    require_status(PyList_Append(list.get(), value.get()));
}

Py_ssize_t length(Handle list) noexcept {
    return PyList_GET_SIZE(list.get());
}

Ref boolean(bool value) noexcept {
    return Ref::borrow(value ? Py_True : Py_False);
}

Ref integer(long value) {
    return require(PyLong_FromLong(value));
}

long long_of(Handle number) {
    const long value = PyLong_AsLong(number.get());
    if (value == -1 && PyErr_Occurred()) throw_error_set();
    return value;
}

bool truth(Handle object) {
    assert(object);
    return require_status(PyObject_IsTrue(object.get())) != 0;
}

bool equals(Handle left, Handle right) {
    Ref result = require(PyObject_RichCompare(left.get(), right.get(), Py_EQ));
    return truth(result);
}

bool is_str(Handle object, const char* text) noexcept {
    return PyUnicode_Check(object.get()) &&
           PyUnicode_CompareWithASCIIString(object.get(), text) == 0;
}

namespace detail {

Ref next(Handle iterator) {
    Ref value = Ref::steal(PyIter_Next(iterator.get()));
    if (!value && PyErr_Occurred()) throw_error_set();
    return value;
}

}  // namespace detail

namespace {

Handle builtin_print() {
    if (!kept_print) kept_print.set(attr(import("builtins"), "print"));
    return kept_print;
}

}  // namespace

void print(Handle text) {
    call(builtin_print(), {text});
}

void print_to_stderr(Handle text) {
    // Borrowed from the sys module, which a call that swaps sys.stderr could
    // release: held for the length of the call.
    Ref stderr_stream = Ref::borrow(PySys_GetObject("stderr"));
    if (!stderr_stream) raise_error(PyExc_RuntimeError, "lost sys.stderr");
    call(builtin_print(), {text}, {{"file", stderr_stream}});
}

void clear_error_of(std::initializer_list<Handle> types) {
    for (Handle type : types) {
        if (PyErr_ExceptionMatches(type.get())) {
            PyErr_Clear();
            return;
        }
    }
    throw_error_set();
}

bool is_instance(Handle error, Handle type) noexcept {
    return PyErr_GivenExceptionMatches(error.get(), type.get()) != 0;
}

Ref error_field(Handle error, Handle field) {
    Ref response = Ref::steal(PyObject_GetAttr(error.get(), name("response").get()));
    Ref details = response ? Ref::steal(PyObject_GetItem(response.get(), name("Error").get())) : Ref();
    Ref value = details ? Ref::steal(PyObject_GetItem(details.get(), field.get())) : Ref();
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw_error_set();
        PyErr_Clear();
        return {};
    }
    if (!PyUnicode_Check(value.get())) return {};
    return value;
}

Ref error_code(Handle error) {
    return error_field(error, name("Code"));
}

}  // namespace skyrig
