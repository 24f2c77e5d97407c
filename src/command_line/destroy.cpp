// skyrig destroy: terminates the tagged instances, then deletes the security
// group and the key pair, for the settings in force.  A resource that is not
// there is a normal outcome, so a second destroy changes nothing.
#include "command_line/account.h"
#include "command_line/commands.h"
#include "module/errors.h"

namespace skyrig::cli {

namespace {

Ref ids_of(Handle instances) {
    Ref ids = list_of({});
    for_each(instances, [&](Handle instance) { append(ids, item(instance, "InstanceId")); });
    return ids;
}

// ", ".join(texts)
Ref joined(Handle texts) {
    return call_method(str(", "), "join", {texts});
}

bool is_state(Handle instance, const char* state) {
    return is_str(item(item(instance, "State"), "Name"), state);
}

// Termination takes a minute or more: the wait says so once when it starts,
// on standard error, so that standard output stays the steps alone.
void wait_until_terminated(Handle client, Handle ids) {
    print_to_stderr(format("skyrig: waiting until %S %s terminated; this can take a few minutes",
                           joined(ids).get(), length(ids) == 1 ? "is" : "are"));
    Ref waiter = call_method(client, "get_waiter", {str("instance_terminated")});
    call_method(waiter, "wait", {}, {{"InstanceIds", ids}});
}

// Instances already shutting down are left out: they terminate without
// destroy, which waits for those still using the group before deleting it.
constexpr std::initializer_list<const char*> kTerminable = {"pending", "running", "stopping",
                                                            "stopped"};

Ref which_tag(Handle instance) {
    Ref tag = name_tag(instance);
    return is_none(tag) ? str("no Name tag") : format("tagged Name=%S", tag.get());
}

Ref state_of(Handle instance) {
    return item(item(instance, "State"), "Name");
}

// What is there to remove, before anything changes, and the instances that
// will keep the group (and so the key pair) in place.
struct Plan {
    Ref instances;
    Ref group;
    Ref key_pair;
    Ref blockers;

    bool empty() const {
        return length(instances) == 0 && is_none(group) && is_none(key_pair);
    }
};

// Instances in the group that destroy never terminates: neither tagged
// Name={INSTANCE_TAG} nor on their way out already.
Ref blockers_of(Handle client, const Settings& settings, Handle group) {
    if (is_none(group)) return list_of({});
    Ref group_id = item(group, "GroupId");
    return filtered(alive_instances(client), [&](Handle instance) {
        return uses_group(instance, "GroupId", group_id) && !is_state(instance, "shutting-down") &&
               !equals(name_tag(instance), settings.INSTANCE_TAG);
    });
}

Plan make_plan(Handle client, const Settings& settings) {
    Plan plan{tagged_instances(client, settings.INSTANCE_TAG, kTerminable),
              find_group(client, settings.SECURITY_GROUP_NAME),
              find_key_pair(client, settings.KEY_NAME), Ref()};
    plan.blockers = blockers_of(client, settings, plan.group);
    return plan;
}

void print_blockers(const Plan& plan, const Settings& settings) {
    print(format("These instances also use security group \"%S\", and destroy never terminates "
                 "them:",
                 settings.SECURITY_GROUP_NAME.get()));
    for_each(plan.blockers, [&](Handle instance) {
        print(format("  %S  %S  %S", item(instance, "InstanceId").get(), state_of(instance).get(),
                     which_tag(instance).get()));
    });
    print(format("So the group and the key pair will be left in place. Terminate %s yourself "
                 "(aws ec2 terminate-instances --region %S --instance-ids %S), then run skyrig "
                 "destroy again.",
                 length(plan.blockers) == 1 ? "it" : "them", settings.REGION_NAME.get(),
                 call_method(str(" "), "join", {ids_of(plan.blockers)}).get()));
}

void print_plan(const Plan& plan, const Settings& settings) {
    print(format("skyrig destroy, in region %S, removes:", settings.REGION_NAME.get()));
    if (length(plan.instances) == 0) {
        print(format("  instances tagged Name=%S: none found", settings.INSTANCE_TAG.get()));
    } else {
        print(format("  instances tagged Name=%S: %S", settings.INSTANCE_TAG.get(),
                     joined(ids_of(plan.instances)).get()));
    }
    if (is_none(plan.group)) {
        print(format("  security group \"%S\": not found", settings.SECURITY_GROUP_NAME.get()));
    } else {
        print(format("  security group \"%S\" (%S)", settings.SECURITY_GROUP_NAME.get(),
                     item(plan.group, "GroupId").get()));
    }
    print(format(is_none(plan.key_pair) ? "  key pair \"%S\": not found" : "  key pair \"%S\"",
                 settings.KEY_NAME.get()));
    if (length(plan.blockers) != 0) print_blockers(plan, settings);
}

// True only for the answer "yes" typed on the terminal.
bool confirmed() {
    Ref prompt = str("Type \"yes\" to remove them; any other answer changes nothing: ");
    Ref answer = try_call(attr(import("builtins"), "input"), {prompt}, {});
    if (!answer) {
        clear_error_of({PyExc_EOFError});
        print(str(""));
        return false;
    }
    return is_str(answer, "yes");
}

bool stdin_is_terminal() {
    Ref stdin_stream = attr(import("sys"), "stdin");
    if (is_none(stdin_stream)) return false;
    Ref isatty = attr_if_any(stdin_stream, "isatty");
    return isatty && truth(call(isatty));
}

void terminate_instances(Handle client, const Settings& settings, Handle instances) {
    print(format("* Terminating instances tagged \"%S\"...", settings.INSTANCE_TAG.get()));
    if (length(instances) == 0) {
        print(str("=> Not found"));
        return;
    }
    Ref ids = ids_of(instances);
    call_method(client, "terminate_instances", {}, {{"InstanceIds", ids}});
    print(str("=> OK"));
    print(str("* Waiting for instances until terminated..."));
    wait_until_terminated(client, ids);
    print(str("=> OK"));
    print(format("\tTerminated: %S", joined(ids).get()));
}

void report_group_in_use(Handle instance, const Settings& settings) {
    Ref which = which_tag(instance);
    Ref id = item(instance, "InstanceId");
    print(str("=> Stopped"));
    print_error(format("instance %S (%S, %S) still uses security group \"%S\"; the group and the "
                       "key pair were left in place",
                       id.get(), state_of(instance).get(), which.get(),
                       settings.SECURITY_GROUP_NAME.get()),
                format("destroy only terminates instances tagged Name=%S: terminate %S yourself "
                       "(aws ec2 terminate-instances --region %S --instance-ids %S), then run "
                       "skyrig destroy again",
                       settings.INSTANCE_TAG.get(), id.get(), settings.REGION_NAME.get(), id.get()));
}

// Nothing but a terminated instance may still use the group.  Instances
// shutting down are waited for; any other one stops destroy, for it was not
// terminated here and never will be.
bool group_is_free(Handle client, const Settings& settings, Handle group_id) {
    Ref in_group = filtered(alive_instances(client),
                            [&](Handle instance) { return uses_group(instance, "GroupId", group_id); });
    Ref shutting_down =
        filtered(in_group, [](Handle instance) { return is_state(instance, "shutting-down"); });
    Ref holder =
        first_of(in_group, [](Handle instance) { return !is_state(instance, "shutting-down"); });
    if (length(shutting_down) != 0) {
        print(format("\tWaiting for %S, shutting down", joined(ids_of(shutting_down)).get()));
        wait_until_terminated(client, ids_of(shutting_down));
    }
    if (is_none(holder)) return true;
    report_group_in_use(holder, settings);
    return false;
}

bool delete_group(Handle client, const Settings& settings) {
    print(format("* Deleting security group \"%S\"...", settings.SECURITY_GROUP_NAME.get()));
    Ref group = find_group(client, settings.SECURITY_GROUP_NAME);
    if (is_none(group)) {
        print(str("=> Not found"));
        return true;
    }
    Ref group_id = item(group, "GroupId");
    if (!group_is_free(client, settings, group_id)) return false;
    Ref deleted = try_call(attr(client, "delete_security_group"), {}, {{"GroupId", group_id}});
    if (deleted) {
        print(str("=> OK"));
        return true;
    }
    PendingError error = PendingError::take();
    Ref code = client_error_code(error.value());
    if (is_str(code, "InvalidGroup.NotFound")) {
        print(str("=> Not found"));
        return true;
    }
    if (!is_str(code, "DependencyViolation")) error.raise();
    print(str("=> Stopped"));
    print_error(format("the service refused to delete security group \"%S\" (%S), which is "
                       "still in use (DependencyViolation); the key pair was left in place",
                       settings.SECURITY_GROUP_NAME.get(), group_id.get()),
                format("see what uses it with `skyrig status`; once that is gone, run skyrig "
                       "destroy again"));
    return false;
}

void delete_key_pair(Handle client, const Settings& settings) {
    print(format("* Deleting key pair \"%S\"...", settings.KEY_NAME.get()));
    if (is_none(find_key_pair(client, settings.KEY_NAME))) {
        print(str("=> Not found"));
    } else {
        call_method(client, "delete_key_pair", {}, {{"KeyName", settings.KEY_NAME}});
        print(str("=> OK"));
    }
    Ref key_file = settings.key_file();
    if (truth(call_method(import("os.path"), "isfile", {key_file}))) {
        print(format("\tThe key file %S is now of no use; it was left in place, remove it when "
                     "you like",
                     key_file.get()));
    }
}

}  // namespace

ExitStatus run_destroy(Handle skyrig, Handle args) {
    Settings settings = Settings::of(skyrig);
    const bool yes = flag_given(args, "yes");
    Ref client = ec2_client(skyrig, settings);
    Plan plan = make_plan(client, settings);
    if (plan.empty()) {
        print(format("Nothing to remove in region %S: no instance tagged Name=%S, no security group "
                     "\"%S\", no key pair \"%S\"",
                     settings.REGION_NAME.get(), settings.INSTANCE_TAG.get(),
                     settings.SECURITY_GROUP_NAME.get(), settings.KEY_NAME.get()));
        return ExitStatus::success;
    }
    print_plan(plan, settings);
    if (!yes && !stdin_is_terminal()) {
        print_error(str("destroy asks for confirmation, and standard input is no terminal; "
                        "nothing was changed"),
                    concat(str("to remove without asking, run: "),
                           command_line(args, "destroy --yes")));
        return ExitStatus::refused;
    }
    if (!yes && !confirmed()) {
        print_to_stderr(str("skyrig: nothing was changed"));
        return ExitStatus::failure;
    }
    terminate_instances(client, settings, plan.instances);
    if (!delete_group(client, settings)) return ExitStatus::failure;
    delete_key_pair(client, settings);
    return ExitStatus::success;
}

}  // namespace skyrig::cli
