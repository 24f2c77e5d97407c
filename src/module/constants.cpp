#include "module/constants.h"

#include <fcntl.h>

namespace skyrig {

PyNames py_name;
PyTexts py_text;
PyInts py_int;
PyDefaults py_default;

namespace {

bool made = false;

// The tables as they are being built: every field starts as NULL, so that a
// failure half way can drop exactly what was made.
struct Tables {
    PyNames names{};
    PyTexts texts{};
    PyInts ints{};
    PyDefaults defaults{};

    void clear() noexcept {
#define SKYRIG_CLEAR_NAME(id) Py_CLEAR(names.id);
#define SKYRIG_CLEAR_TEXT(id, value) Py_CLEAR(texts.id);
#define SKYRIG_CLEAR_INT(id, value) Py_CLEAR(ints.id);
#define SKYRIG_CLEAR_SETTING(id, ...) \
    Py_CLEAR(names.id);               \
    Py_CLEAR(defaults.id);
        SKYRIG_NAMES(SKYRIG_CLEAR_NAME)
        SKYRIG_SETTINGS(SKYRIG_CLEAR_SETTING)
        SKYRIG_TEXTS(SKYRIG_CLEAR_TEXT)
        SKYRIG_NUMBERS(SKYRIG_CLEAR_INT)
#undef SKYRIG_CLEAR_NAME
#undef SKYRIG_CLEAR_TEXT
#undef SKYRIG_CLEAR_INT
#undef SKYRIG_CLEAR_SETTING
    }
};

PyObject* interned(const char* value) {
    return require(PyUnicode_InternFromString(value)).release();
}

PyObject* number(long value) {
    return require(PyLong_FromLong(value)).release();
}

void build(Tables& made_now) {
#define SKYRIG_MAKE_NAME(id) made_now.names.id = interned(#id);
#define SKYRIG_MAKE_TEXT(id, value) made_now.texts.id = interned(value);
#define SKYRIG_MAKE_INT(id, value) made_now.ints.id = number(value);
#define SKYRIG_MAKE_SETTING(id, option, metavar, value, help) \
    made_now.names.id = interned(#id);                         \
    made_now.defaults.id = interned(value);
    SKYRIG_NAMES(SKYRIG_MAKE_NAME)
    SKYRIG_SETTINGS(SKYRIG_MAKE_SETTING)
    SKYRIG_TEXTS(SKYRIG_MAKE_TEXT)
    SKYRIG_NUMBERS(SKYRIG_MAKE_INT)
#undef SKYRIG_MAKE_NAME
#undef SKYRIG_MAKE_TEXT
#undef SKYRIG_MAKE_INT
#undef SKYRIG_MAKE_SETTING
}

}  // namespace

void make_constants() {
    if (made) return;
    // Built aside first, so that a failure half way leaves the public tables
    // untouched, holds on to nothing, and the next import attempt starts again.
    Tables made_now;
    try {
        build(made_now);
    } catch (...) {
        made_now.clear();
        throw;
    }
    py_name = made_now.names;
    py_text = made_now.texts;
    py_int = made_now.ints;
    py_default = made_now.defaults;
    made = true;
}

}  // namespace skyrig
