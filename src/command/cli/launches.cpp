// The instance a run launches stays untagged when the tagging call after the
// launch fails (a refused CreateTags, a Ctrl-C in between): billed, and found
// by neither a run nor destroy.  The command watches the run's own requests
// through the SDK's events to name that instance when it happens.
#include "command/cli/command.h"
#include "module/errors.h"

namespace skyrig::cli {

namespace {

// after-call.ec2.*: `launched` is the list of what was launched and not yet
// tagged.  The run tags the one instance it launched right after the launch,
// so a tagging call that succeeded leaves nothing untagged.
PyObject* note_call(PyObject* launched, PyObject* args, PyObject* kwargs) noexcept {
    const bool done = completes([&] {
        if (PyTuple_GET_SIZE(args) != 0 || !kwargs) return;
        Handle response = PyDict_GetItemString(kwargs, "http_response");
        Handle parsed = PyDict_GetItemString(kwargs, "parsed");
        Handle model = PyDict_GetItemString(kwargs, "model");
        if (!response || !parsed || !model || !PyDict_Check(parsed.get())) return;
        Ref code = attr(response, "status_code");
        if (!PyLong_Check(code.get()) || PyLong_AsLong(code.get()) >= 300) return;
        Ref name = attr(model, "name");
        if (PyUnicode_CompareWithASCIIString(name.get(), "CreateTags") == 0) {
            require_status(PySequence_DelSlice(launched, 0, PY_SSIZE_T_MAX));
        } else if (PyUnicode_CompareWithASCIIString(name.get(), "RunInstances") == 0) {
            Ref instances = list(get(parsed, "Instances"));
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(instances.get()); ++i) {
                Ref id = get(PyList_GET_ITEM(instances.get(), i), "InstanceId");
                require_status(PyList_Append(launched, id.get()));
            }
        }
    });
    if (!done) return nullptr;
    Py_RETURN_NONE;
}

PyMethodDef note_call_def = {
    "note_call", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(note_call)),
    METH_VARARGS | METH_KEYWORDS,
    // botocore asks a handler's signature whether it takes **kwargs.
    "note_call($module, /, **kwargs)\n--\n\nNotes launches and tagging of a run."};

// boto3.Session for the run: the SDK's own, with note_call on its events.
// `self` is a tuple (the SDK's boto3 module, the list of launches).
PyObject* session(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
    Ref result;
    const bool done = completes([&] {
        Handle boto3 = PyTuple_GET_ITEM(self, 0);
        Handle launched = PyTuple_GET_ITEM(self, 1);
        result = require(PyObject_Call(attr(boto3, "Session").get(), args, kwargs));
        Ref events = attr(result, "events");
        Ref note = require(PyCFunction_New(&note_call_def, launched.get()));
        for (const char* event : {"after-call.ec2.RunInstances", "after-call.ec2.CreateTags"}) {
            call_method(events, "register", {str(event), note});
        }
    });
    return done ? result.release() : nullptr;
}

PyMethodDef session_def = {
    "Session", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(session)),
    METH_VARARGS | METH_KEYWORDS, "boto3.Session, with the run's launches noted."};

}  // namespace

void run_watching_launches(Handle skyrig, Ref& launched) {
    Ref boto3 = attr(skyrig, "boto3");
    launched = list_of({});
    Ref state = require(PyTuple_Pack(2, boto3.get(), launched.get()));
    // The module looks boto3 up in its namespace at each use: a copy of the
    // SDK's module whose Session is the one above stands in for it, for this
    // run only.
    Ref watched = require(PyModule_New("boto3"));
    call_method(attr(watched, "__dict__"), "update", {attr(boto3, "__dict__")});
    set_attr(watched, "Session", require(PyCFunction_New(&session_def, state.get())));
    set_attr(skyrig, "boto3", watched);
    try {
        call(attr(skyrig, "main"));
    } catch (const PyErrorSet&) {
        PendingError error = PendingError::take();
        if (PyObject_SetAttrString(skyrig.get(), "boto3", boto3.get()) < 0) PyErr_Clear();
        error.raise();
    }
    set_attr(skyrig, "boto3", boto3);
}

void report_untagged(Handle skyrig, Handle launched) {
    if (!launched || PyList_GET_SIZE(launched.get()) == 0) return;
    Ref ids = call_method(str(", "), "join", {launched});
    Ref tag = attr(skyrig, "INSTANCE_TAG");
    complain(format("skyrig: instance %S was launched but not tagged Name=%S: it is billed, and "
                    "neither a run nor destroy acts on it. `skyrig status` lists it among the "
                    "instances without a Name tag, and the EC2 console shows it with an empty "
                    "Name; terminate it there or with: aws ec2 terminate-instances --region %S "
                    "--instance-ids %S",
                    ids.get(), tag.get(), attr(skyrig, "REGION_NAME").get(),
                    call_method(str(" "), "join", {launched}).get()));
}

}  // namespace skyrig::cli
