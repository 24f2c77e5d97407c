// skyrig destroy: terminates the tagged instances, then deletes the security
// group and the key pair, for the settings in force.  A resource that is not
// there is a normal outcome, so a second destroy changes nothing.
#include "command/cli/account.h"
#include "command/cli/command.h"
#include "command/cli/short_process.h"
#include "module/errors.h"

namespace skyrig::cli {

namespace {

Ref ids_of(Handle instances) {
    Ref ids = list_of({});
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(instances.get()); ++i) {
        require_status(PyList_Append(ids.get(), item(PyList_GET_ITEM(instances.get(), i), "InstanceId").get()));
    }
    return ids;
}

Ref joined(Handle texts) {
    return call_method(str(", "), "join", {texts});
}

bool is_state(Handle instance, const char* state) {
    Ref name = item(item(instance, "State"), "Name");
    return PyUnicode_Check(name.get()) && PyUnicode_CompareWithASCIIString(name.get(), state) == 0;
}

// Blocks until every id is terminated. The waiter raises when its attempts run out, and that error
// leaves run_destroy before the group or key pair is touched. `ids` must not be empty, as a
// describe call without ids covers all instances; both callers check first.
void wait_until_terminated(Handle client, Handle ids) {
    Ref waiter = call_method(client, "get_waiter", {str("instance_terminated")});
    call_method(waiter, "wait", {}, {{"InstanceIds", ids}, {"WaiterConfig", two_second_polls(waiter)}});
}

// What is there to remove, before anything changes.
struct Plan {
    // A list, empty when nothing carries the tag. Termination works from these very instances, so
    // what was shown and confirmed is what gets terminated.
    Ref instances;
    // A description dict or None, used for showing only: delete_group looks the group up again.
    Ref group;
    Ref key_pair;
};

void show(const Plan& plan, const Settings& settings) {
    say(format("skyrig destroy, in region %S, removes:", settings.region.get()));
    if (PyList_GET_SIZE(plan.instances.get()) == 0) {
        say(format("  instances tagged Name=%S: none found", settings.tag.get()));
    } else {
        say(format("  instances tagged Name=%S: %S", settings.tag.get(),
                   joined(ids_of(plan.instances)).get()));
    }
    if (plan.group.get() == Py_None) {
        say(format("  security group \"%S\": not found", settings.group_name.get()));
    } else {
        say(format("  security group \"%S\" (%S)", settings.group_name.get(),
                   item(plan.group, "GroupId").get()));
    }
    say(format(plan.key_pair.get() == Py_None ? "  key pair \"%S\": not found" : "  key pair \"%S\"",
               settings.key_name.get()));
}

// True only for the answer "yes" typed on the terminal.
bool confirmed() {
    Ref answer = Ref::steal(PyObject_CallFunction(
        attr(import("builtins"), "input").get(), "s", "Type \"yes\" to remove them: "));
    // End of input at the prompt, such as Ctrl-D, counts as a no, and the empty text ends the
    // prompt's line. Anything else, KeyboardInterrupt included, goes on to the caller.
    if (!answer) {
        if (!PyErr_ExceptionMatches(PyExc_EOFError)) throw_error_set();
        PyErr_Clear();
        say("");
        return false;
    }
    // The whole text must match: "y", "Yes" and "yes " are all refusals.
    return PyUnicode_CompareWithASCIIString(answer.get(), "yes") == 0;
}

bool stdin_is_terminal() {
    Ref stdin_stream = attr(import("sys"), "stdin");
    // Python sets sys.stdin to None when the process starts with that stream closed.
    if (stdin_stream.get() == Py_None) return false;
    Ref isatty = attr_if_any(stdin_stream, "isatty");
    return isatty && truth(call(isatty));
}

void terminate_instances(Handle client, const Settings& settings, Handle instances) {
    say(format("* Terminating instances tagged \"%S\"...", settings.tag.get()));
    if (PyList_GET_SIZE(instances.get()) == 0) {
        say("=> Not found");
        return;
    }
    Ref ids = ids_of(instances);
    // The call returns once shutdown has begun, while the group is still in use, hence the wait
    // below before delete_group runs.
    call_method(client, "terminate_instances", {}, {{"InstanceIds", ids}});
    say("=> OK");
    say("* Waiting for instances until terminated...");
    wait_until_terminated(client, ids);
    say("=> OK");
    say(format("\tTerminated: %S", joined(ids).get()));
}

// Nothing but a terminated instance may still use the group.  Instances
// shutting down are waited for; any other one stops destroy, for it was not
// terminated here and never will be.
bool group_is_free(Handle client, const Settings& settings, Handle group_id) {
    Ref users = list_of({});
    Ref alive = alive_instances(client);
    Ref shutting_down = list_of({});
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(alive.get()); ++i) {
        Handle instance = PyList_GET_ITEM(alive.get(), i);
        // Compared by id, because two VPCs may each have a group of the same name.
        if (!uses_group(instance, "GroupId", group_id)) continue;
        // With i-1 shutting down and i-2 running in the group, i-1 is waited for, then i-2 is
        // reported and the answer is false.
        Ref& into = is_state(instance, "shutting-down") ? shutting_down : users;
        require_status(PyList_Append(into.get(), instance.get()));
    }
    if (PyList_GET_SIZE(shutting_down.get()) != 0) {
        say(format("\tWaiting for %S, shutting down", joined(ids_of(shutting_down)).get()));
        wait_until_terminated(client, ids_of(shutting_down));
    }
    if (PyList_GET_SIZE(users.get()) == 0) return true;
    Handle user = PyList_GET_ITEM(users.get(), 0);
    Ref tag = name_tag(user);
    Ref which = tag.get() == Py_None ? str("no Name tag") : format("tagged Name=%S", tag.get());
    Ref id = item(user, "InstanceId");
    say("=> Stopped");
    print_error(format("instance %S (%S, %S) still uses security group \"%S\"; the group and the "
                       "key pair were left in place",
                       id.get(), item(item(user, "State"), "Name").get(), which.get(),
                       settings.group_name.get()),
                format("destroy only terminates instances tagged Name=%S: terminate %S yourself "
                       "(aws ec2 terminate-instances --region %S --instance-ids %S), then run "
                       "skyrig destroy again",
                       settings.tag.get(), id.get(), settings.region.get(), id.get()));
    return false;
}

// The error code of a ClientError, or None for any other exception.
Ref client_error_code(Handle error) {
    Ref client_error = attr(import("botocore.exceptions"), "ClientError");
    if (!PyErr_GivenExceptionMatches(error.get(), client_error.get())) return Ref::none();
    Ref response = attr(error, "response");
    // Each level is tested before it is read, so an unexpected response gives None and
    // delete_group raises the original error instead of a new one.
    Ref details = PyDict_Check(response.get()) ? get(response, "Error") : Ref::none();
    Ref code = PyDict_Check(details.get()) ? get(details, "Code") : Ref::none();
    return PyUnicode_Check(code.get()) ? code : Ref::none();
}

// True means the group is gone, whether deleted here or absent before; false means it is still
// there and the key pair must stay.
bool delete_group(Handle client, const Settings& settings) {
    say(format("* Deleting security group \"%S\"...", settings.group_name.get()));
    // Looked up afresh, since waiting for the instances can take minutes in which the group may
    // have gone.
    Ref group = find_group(client, settings.group_name);
    if (group.get() == Py_None) {
        say("=> Not found");
        return true;
    }
    Ref group_id = item(group, "GroupId");
    if (!group_is_free(client, settings, group_id)) return false;
    try {
        call_method(client, "delete_security_group", {}, {{"GroupId", group_id}});
    } catch (const PyErrorSet&) {
        // Python code runs below to read the error code and to print, which needs the pending
        // exception out of the interpreter first.
        PendingError error = PendingError::take();
        Ref code = client_error_code(error.value());
        if (code.get() == Py_None) error.raise();
        // The group vanished between the lookup and this call, which is as good as deleting it.
        if (PyUnicode_CompareWithASCIIString(code.get(), "InvalidGroup.NotFound") == 0) {
            say("=> Not found");
            return true;
        }
        // group_is_free looks at instances only, while the service also refuses for other users,
        // such as a network interface or a rule in another group. Codes other than this one are
        // raised unchanged.
        if (PyUnicode_CompareWithASCIIString(code.get(), "DependencyViolation") != 0) error.raise();
        say("=> Stopped");
        print_error(format("the service refused to delete security group \"%S\" (%S), which is "
                           "still in use (DependencyViolation); the key pair was left in place",
                           settings.group_name.get(), group_id.get()),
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
    // Reached whether or not the key pair existed, so a file left from an earlier destroy is
    // mentioned again. The name is relative to the current directory.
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
    // Checked before credentials are read or the service is called, so a script without --yes ends
    // with status 2 and no request sent.
    if (!yes && !stdin_is_terminal()) {
        print_error(str("destroy asks for confirmation, and standard input is no terminal; "
                        "nothing was changed"),
                    str("to remove without asking, run: skyrig destroy --yes"));
        return refused;
    }
    Ref client = ec2_client(skyrig, settings);
    // "shutting-down" is left out: those instances need no termination, and group_is_free waits
    // for them if they use the group.
    Plan plan{tagged_instances(client, settings.tag, {"pending", "running", "stopping", "stopped"}),
              find_group(client, settings.group_name), find_key_pair(client, settings.key_name)};
    show(plan, settings);
    if (!yes && !confirmed()) {
        complain(str("skyrig: nothing was changed"));
        return failure;
    }
    // The order matters: the service refuses to delete a group that instances still use, and the
    // key pair goes last so that it survives when the group cannot be deleted.
    terminate_instances(client, settings, plan.instances);
    if (!delete_group(client, settings)) return failure;
    delete_key_pair(client, settings);
    return success;
}

}  // namespace skyrig::cli
