// A test module, built by tests/test_body.py from this file and the body
// mechanics alone: Body::call with more arguments than any module function
// passes today.
#include <string>

#include "module/body.h"

namespace {

class ManyArguments : public skyrig::Body {
public:
    using Body::Body;

    // callable(0, 1, ..., 9, k0=10, k1=11, ..., k5=15)
    skyrig::Ref run(skyrig::Handle callable) {
        skyrig::Ref v[16];
        skyrig::Ref k[6];
        for (int i = 0; i < 16; ++i) v[i] = skyrig::require(PyLong_FromLong(i));
        for (int i = 0; i < 6; ++i) {
            k[i] = skyrig::require(PyUnicode_InternFromString(("k" + std::to_string(i)).c_str()));
        }
        return call(callable, {v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9]},
                    {{k[0], v[10]}, {k[1], v[11]}, {k[2], v[12]}, {k[3], v[13]}, {k[4], v[14]},
                     {k[5], v[15]}});
    }
};

PyObject* call_many(PyObject* module, PyObject* callable) {
    ManyArguments body("many_arguments.call_many", PyModule_GetDict(module));
    skyrig::Ref result;
    if (skyrig::completes([&] { result = body.run(callable); })) return result.release();
    return nullptr;
}

PyMethodDef methods[] = {
    {"call_many", call_many, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef definition = {PyModuleDef_HEAD_INIT, "many_arguments", nullptr, -1, methods,
                          nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit_many_arguments() {
    return PyModule_Create(&definition);
}
