// The instance a run launches stays untagged when the tagging call after the
// launch fails (a refused CreateTags, a Ctrl-C in between): billed, and found
// by neither a run nor destroy.  The command watches the run's own requests
// through the SDK's events to name that instance when it happens.
#include "command_line/commands.h"
#include "module/errors.h"

namespace skyrig::cli {

namespace {

// after-call.ec2.*: `launched` is the list of what was launched and not yet
// tagged.  The run tags the one instance it launched right after the launch,
// so a tagging call that succeeded leaves nothing untagged.
PyObject* note_call(PyObject* launched, PyObject*, PyObject* keywords) noexcept {
    const bool done = completes([&] {
        if (!keywords) return;
        Ref response = item_or_none(keywords, "http_response");
        Ref parsed = item_or_none(keywords, "parsed");
        Ref model = item_or_none(keywords, "model");
        if (is_none(response) || is_none(parsed) || is_none(model)) return;
        if (long_of(attr(response, "status_code")) >= 300) return;
        Ref operation = attr(model, "name");
        if (is_str(operation, "CreateTags")) {
            call_method(launched, "clear");
        } else if (is_str(operation, "RunInstances")) {
            for_each(item(parsed, "Instances"),
                     [&](Handle instance) { append(launched, item(instance, "InstanceId")); });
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
// `state` is [the SDK's boto3 module, the list of launches].
PyObject* session(PyObject* state, PyObject* args, PyObject* keywords) noexcept {
    Ref result;
    const bool done = completes([&] {
        Ref boto3 = item(state, integer(0));
        // The call goes on as it came, whatever its arguments.
        result = require(PyObject_Call(attr(boto3, "Session").get(), args, keywords));
        Ref note = require(PyCFunction_New(&note_call_def, item(state, integer(1)).get()));
        for (const char* event : {"after-call.ec2.RunInstances", "after-call.ec2.CreateTags"}) {
            call_method(attr(result, "events"), "register", {str(event), note});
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
    Ref state = list_of({boto3, launched});
    // The module looks boto3 up in its namespace at each use: a copy of the
    // SDK's module whose Session is the one above stands in for it, for this
    // run only.
    Ref watched = call(attr(import("types"), "ModuleType"), {str("boto3")});
    call_method(attr(watched, "__dict__"), "update", {attr(boto3, "__dict__")});
    set_attr(watched, "Session", require(PyCFunction_New(&session_def, state.get())));
    set_attr(skyrig, "boto3", watched);
    try {
        call(attr(skyrig, "main"));
    } catch (const PyErrorSet&) {
        PendingError error = PendingError::take();
        if (!completes([&] { set_attr(skyrig, "boto3", boto3); })) PyErr_Clear();
        error.raise();
    }
    set_attr(skyrig, "boto3", boto3);
}

void report_untagged(Handle skyrig, Handle launched) {
    if (!launched || length(launched) == 0) return;
    Ref tag = attr(skyrig, "INSTANCE_TAG");
    print_to_stderr(format(
        "skyrig: instance %S was launched but not tagged Name=\"%S\": it is billed, and neither a run "
        "nor destroy acts on it. `skyrig status` lists it among the instances without a Name "
        "tag, and the EC2 console shows it with an empty Name; terminate it there or with: aws "
        "ec2 terminate-instances --region %S --instance-ids %S",
        call_method(str(", "), "join", {launched}).get(), tag.get(),
        attr(skyrig, "REGION_NAME").get(), call_method(str(" "), "join", {launched}).get()));
}

}  // namespace skyrig::cli
