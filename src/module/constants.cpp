#include "module/constants.h"

#include <fcntl.h>

namespace skyrig {

Names names;
Texts text;
Numbers numbers;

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
#define SKYRIG_MAKE_NAME(id) new_names.id = interned(#id);
#define SKYRIG_MAKE_TEXT(id, value) new_text.id = interned(value);
#define SKYRIG_MAKE_NUMBER(id, value) new_numbers.id = number(value);
    SKYRIG_NAMES(SKYRIG_MAKE_NAME)
    SKYRIG_TEXTS(SKYRIG_MAKE_TEXT)
    SKYRIG_NUMBERS(SKYRIG_MAKE_NUMBER)
#undef SKYRIG_MAKE_NAME
#undef SKYRIG_MAKE_TEXT
#undef SKYRIG_MAKE_NUMBER
    names = new_names;
    text = new_text;
    numbers = new_numbers;
    made = true;
}

}  // namespace skyrig
