// skyrig destroy: terminates the tagged instances, then deletes the security
// group and the key pair, for the settings in force.  A resource that is not
// there is a normal outcome, so a second destroy changes nothing.
#include "command/cli/account.h"
#include "command/cli/command.h"
#include "module/errors.h"

namespace skyrig::cli {

namespace {

// A look at the instances every 2 seconds, for at most 10 minutes.
constexpr int kTerminationChecks = 300;
constexpr double kCheckInterval = 2.0;
constexpr int kWaitMinutes = 10;

// The states destroy terminates an instance in.
constexpr std::initializer_list<const char*> kEligible = {"pending", "running", "stopping",
                                                          "stopped"};

Ref ids_of(Handle instances) {
    Ref ids = list_of({});
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(instances.get()); ++i) {
        require_status(PyList_Append(ids.get(), instance_id(PyList_GET_ITEM(instances.get(), i)).get()));
    }
    return ids;
}

bool contains(Handle list, Handle value) {
    return require_status(PySequence_Contains(list.get(), value.get())) == 1;
}

Ref joined(Handle texts) {
    return call_method(str(", "), "join", {texts});
}

// Until each instance is terminated or gone from the listing, by a look of
// its own at their states: right after a termination the service may still
// report one pending, where botocore's waiter gives up at once.  False when
// some were still not terminated at the last look.
bool wait_until_terminated(Handle client, Handle ids) {
    Ref sleep = attr(import("time"), "sleep");
    Ref interval = require(PyFloat_FromDouble(kCheckInterval));
    for (int check = 1;; ++check) {
        Ref listed = instances_of_ids(client, ids);
        bool done = true;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(listed.get()); ++i) {
            if (!is_state(PyList_GET_ITEM(listed.get(), i), "terminated")) done = false;
        }
        if (done) return true;
        if (check == kTerminationChecks) return false;
        call(sleep, {interval});
    }
}

void report_not_terminated(Handle ids) {
    say("=> Stopped");
    print_error(format("%S not terminated after %d minutes of waiting; the group and the key pair "
                       "were left in place",
                       joined(ids).get(), kWaitMinutes),
                str("see their state with `skyrig status`; once they are terminated, run skyrig "
                    "destroy again"));
}

// What is there to remove, before anything changes.
struct Plan {
    Ref instances;
    Ref vpc;
    Ref group;
    Ref key_pair;
};

void show(const Plan& plan, const Settings& settings) {
    say(format("skyrig destroy, in region %S, removes:", settings.region.get()));
    if (PyList_GET_SIZE(plan.instances.get()) == 0) {
        say(format("  instances tagged Name=\"%S\": none found", settings.tag.get()));
    } else {
        say(format("  instances tagged Name=\"%S\": %S", settings.tag.get(),
                   joined(ids_of(plan.instances)).get()));
    }
    if (plan.group.get() == Py_None) {
        say(format("  security group \"%S\": not found in the default VPC %S",
                   settings.group_name.get(), plan.vpc.get()));
    } else {
        say(format("  security group \"%S\" (%S, in the default VPC %S)", settings.group_name.get(),
                   group_id(plan.group).get(), plan.vpc.get()));
    }
    say(format(plan.key_pair.get() == Py_None ? "  key pair \"%S\": not found" : "  key pair \"%S\"",
               settings.key_name.get()));
}

// True only for the answer "yes" typed on the terminal.
bool confirmed() {
    Ref answer = Ref::steal(PyObject_CallFunction(
        attr(import("builtins"), "input").get(), "s", "Type \"yes\" to remove them: "));
    if (!answer) {
        if (!PyErr_ExceptionMatches(PyExc_EOFError)) throw_error_set();
        PyErr_Clear();
        say("");
        return false;
    }
    return PyUnicode_CompareWithASCIIString(answer.get(), "yes") == 0;
}

bool stdin_is_terminal() {
    Ref stdin_stream = attr(import("sys"), "stdin");
    if (stdin_stream.get() == Py_None) return false;
    Ref isatty = attr_if_any(stdin_stream, "isatty");
    return isatty && truth(call(isatty));
}

// The planned instances that are still alive but no longer carry the tag.
void name_the_untagged(Handle client, const Settings& settings, Handle ids) {
    if (PyList_GET_SIZE(ids.get()) == 0) return;
    Ref listed = instances_of_ids(client, ids);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(listed.get()); ++i) {
        Handle instance = PyList_GET_ITEM(listed.get(), i);
        if (is_state(instance, "terminated")) continue;
        if (require_status(PyObject_RichCompareBool(name_tag(instance).get(), settings.tag.get(), Py_EQ))) {
            continue;
        }
        say(format("\tLeft in place: %S, no longer tagged Name=\"%S\"", instance_id(instance).get(),
                   settings.tag.get()));
    }
}

// Terminates what the plan showed and the listing after the confirmation
// still shows: tagged, in a state to terminate.  One that lost its tag
// meanwhile, or that appeared since, is named and left.
bool terminate_instances(Handle client, const Settings& settings, const Plan& plan) {
    say(format("* Terminating instances tagged \"%S\"...", settings.tag.get()));
    Ref planned = ids_of(plan.instances);
    Ref now = ids_of(tagged_instances(client, settings.tag, kEligible));
    Ref chosen = list_of({});
    Ref appeared = list_of({});
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(now.get()); ++i) {
        Handle id = PyList_GET_ITEM(now.get(), i);
        require_status(PyList_Append((contains(planned, id) ? chosen : appeared).get(), id.get()));
    }
    Ref lost = list_of({});
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(planned.get()); ++i) {
        Handle id = PyList_GET_ITEM(planned.get(), i);
        if (!contains(now, id)) require_status(PyList_Append(lost.get(), id.get()));
    }
    const bool any = PyList_GET_SIZE(chosen.get()) != 0;
    if (any) call_method(client, "terminate_instances", {}, {{"InstanceIds", chosen}});
    say(any ? "=> OK" : "=> Not found");
    name_the_untagged(client, settings, lost);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(appeared.get()); ++i) {
        say(format("\tLeft in place: %S, appeared after the plan", PyList_GET_ITEM(appeared.get(), i)));
    }
    if (!any) return true;
    say("* Waiting for instances until terminated...");
    if (!wait_until_terminated(client, chosen)) {
        report_not_terminated(chosen);
        return false;
    }
    say("=> OK");
    say(format("\tTerminated: %S", joined(chosen).get()));
    return true;
}

// Nothing but a terminated instance may still use the group.  Instances
// shutting down are waited for; any other one stops destroy, for it was not
// terminated here.
bool group_is_free(Handle client, const Settings& settings, Handle group_id) {
    Ref users = list_of({});
    Ref alive = alive_instances(client);
    Ref shutting_down = list_of({});
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(alive.get()); ++i) {
        Handle instance = PyList_GET_ITEM(alive.get(), i);
        if (!uses_group(instance, group_id)) continue;
        Ref& into = is_state(instance, "shutting-down") ? shutting_down : users;
        require_status(PyList_Append(into.get(), instance.get()));
    }
    if (PyList_GET_SIZE(shutting_down.get()) != 0) {
        Ref ids = ids_of(shutting_down);
        say(format("\tWaiting for %S, shutting down", joined(ids).get()));
        if (!wait_until_terminated(client, ids)) {
            report_not_terminated(ids);
            return false;
        }
    }
    if (PyList_GET_SIZE(users.get()) == 0) return true;
    Handle user = PyList_GET_ITEM(users.get(), 0);
    Ref tag = name_tag(user);
    Ref which = tag.get() == Py_None ? str("no Name tag") : format("tagged Name=\"%S\"", tag.get());
    Ref id = instance_id(user);
    say("=> Stopped");
    // One of the tag at this point came after the listing that chose what
    // to terminate.
    const bool appeared = require_status(PyObject_RichCompareBool(tag.get(), settings.tag.get(), Py_EQ));
    print_error(format("instance %S (%S, %S) still uses security group \"%S\"; the group and the "
                       "key pair were left in place",
                       id.get(), instance_state(user).get(), which.get(), settings.group_name.get()),
                appeared ? format("%S appeared after the plan; run destroy again", id.get())
                         : format("destroy only terminates instances tagged Name=\"%S\": terminate "
                                  "%S yourself (aws ec2 terminate-instances --region %S "
                                  "--instance-ids %S), then run skyrig destroy again",
                                  settings.tag.get(), id.get(), settings.region.get(), id.get()));
    return false;
}

// The error code of a ClientError, or None for any other exception.
Ref client_error_code(Handle error) {
    Ref client_error = attr(import("botocore.exceptions"), "ClientError");
    if (!PyErr_GivenExceptionMatches(error.get(), client_error.get())) return Ref::none();
    Ref response = attr(error, "response");
    Ref details = PyDict_Check(response.get()) ? get(response, "Error") : Ref::none();
    Ref code = PyDict_Check(details.get()) ? get(details, "Code") : Ref::none();
    return PyUnicode_Check(code.get()) ? code : Ref::none();
}

bool delete_group(Handle client, const Settings& settings, Handle vpc) {
    say(format("* Deleting security group \"%S\"...", settings.group_name.get()));
    Ref group = find_group(client, settings.group_name, vpc);
    if (group.get() == Py_None) {
        say("=> Not found");
        return true;
    }
    Ref id = group_id(group);
    if (!group_is_free(client, settings, id)) return false;
    try {
        call_method(client, "delete_security_group", {}, {{"GroupId", id}});
    } catch (const PyErrorSet&) {
        PendingError error = PendingError::take();
        Ref code = client_error_code(error.value());
        if (code.get() == Py_None) error.raise();
        if (PyUnicode_CompareWithASCIIString(code.get(), "InvalidGroup.NotFound") == 0) {
            say("=> Not found");
            return true;
        }
        if (PyUnicode_CompareWithASCIIString(code.get(), "DependencyViolation") != 0 &&
            PyUnicode_CompareWithASCIIString(code.get(), "InvalidGroup.InUse") != 0) {
            error.raise();
        }
        say("=> Stopped");
        print_error(format("the service refused to delete security group \"%S\" (%S), which is "
                           "still in use (%S); the key pair was left in place",
                           settings.group_name.get(), id.get(), code.get()),
                    format("see what uses it with `skyrig status`; once that is gone, run skyrig "
                           "destroy again"));
        return false;
    }
    say("=> OK");
    return true;
}

void delete_key_pair(Handle client, const Settings& settings) {
    say(format("* Deleting key pair \"%S\"...", settings.key_name.get()));
    if (find_key_pair(client, settings.key_name).get() == Py_None) {
        say("=> Not found");
    } else {
        call_method(client, "delete_key_pair", {}, {{"KeyName", settings.key_name}});
        say("=> OK");
    }
    Ref key_file = settings.key_file();
    Ref isfile = call_method(import("os.path"), "isfile", {key_file});
    if (truth(isfile)) {
        say(format("\tThe key file %S is now of no use; it was left in place, remove it when you "
                   "like",
                   key_file.get()));
    }
}

}  // namespace

Status run_destroy(Handle skyrig, Handle args) {
    Settings settings = Settings::of(skyrig);
    const bool yes = truth(option(args, "yes"));
    if (!yes && !stdin_is_terminal()) {
        print_error(str("destroy asks for confirmation, and standard input is no terminal; "
                        "nothing was changed"),
                    str("to remove without asking, run: skyrig destroy --yes"));
        return refused;
    }
    Ref client = ec2_client(skyrig, settings);
    Ref vpc = default_vpc(client);
    if (vpc.get() == Py_None) {
        report_no_default_vpc(settings.region, str("DescribeVpcs found none"));
        return failure;
    }
    Plan plan{tagged_instances(client, settings.tag, kEligible), vpc,
              find_group(client, settings.group_name, vpc), find_key_pair(client, settings.key_name)};
    show(plan, settings);
    if (!yes && !confirmed()) {
        complain(str("skyrig: nothing was changed"));
        return failure;
    }
    if (!terminate_instances(client, settings, plan)) return failure;
    if (!delete_group(client, settings, vpc)) return failure;
    delete_key_pair(client, settings);
    return success;
}

}  // namespace skyrig::cli
