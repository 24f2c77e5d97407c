#include "module/constants.h"

#include <fcntl.h>

namespace skyrig {

Names names;
Texts text;
Numbers numbers;
Defaults defaults;

namespace {

bool made = false;

PyObject* interned(const char* value) {
    return require(PyUnicode_InternFromString(value)).release();
}

PyObject* number(long value) {
    return require(PyLong_FromLong(value)).release();
}

}  // namespace

void make_constants() {
    if (made) return;
    // Built into locals first, so that a failure half way leaves the public
    // tables untouched and the next import attempt starts again.
    Names new_names{};
    Texts new_text{};
    Numbers new_numbers{};
    Defaults new_defaults{};
#define SKYRIG_MAKE_NAME(id) new_names.id = interned(#id);
#define SKYRIG_MAKE_TEXT(id, value) new_text.id = interned(value);
#define SKYRIG_MAKE_NUMBER(id, value) new_numbers.id = number(value);
#define SKYRIG_MAKE_SETTING(id, option, metavar, value, help) \
    new_names.id = interned(#id);                              \
    new_defaults.id = interned(value);
    SKYRIG_NAMES(SKYRIG_MAKE_NAME)
    SKYRIG_SETTINGS(SKYRIG_MAKE_SETTING)
    SKYRIG_TEXTS(SKYRIG_MAKE_TEXT)
    SKYRIG_NUMBERS(SKYRIG_MAKE_NUMBER)
#undef SKYRIG_MAKE_NAME
#undef SKYRIG_MAKE_TEXT
#undef SKYRIG_MAKE_NUMBER
#undef SKYRIG_MAKE_SETTING
    names = new_names;
    text = new_text;
    numbers = new_numbers;
    defaults = new_defaults;
    made = true;
}

}  // namespace skyrig
