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
    for_each(instances, [&](Handle instance) { append(ids, instance_id(instance)); });
    return ids;
}

bool contains(Handle list, Handle value) {
    return any_of(list, [&](Handle entry) { return equals(entry, value); });
}

// ", ".join(texts)
Ref joined(Handle texts) {
    return call_method(str(", "), "join", {texts});
}

// A look at the instances every 2 seconds, for at most 10 minutes.
constexpr int kTerminationChecks = 300;
constexpr long kCheckSeconds = 2;
constexpr int kWaitMinutes = 10;

// Until each instance is terminated or gone from the listing, by a look of
// its own at their states: right after a termination the service may still
// report one pending, where botocore's waiter gives up at once.  False when
// some were still not terminated at the last look.
bool wait_until_terminated(Handle client, Handle ids) {
    // Termination takes a minute or more: the wait says so once when it
    // starts, on standard error, so that standard output stays the steps alone.
    print_to_stderr(format("skyrig: waiting until %S %s terminated; this can take a few minutes",
                           joined(ids).get(), length(ids) == 1 ? "is" : "are"));
    Ref sleep = attr(import("time"), "sleep");
    Ref interval = integer(kCheckSeconds);
    for (int check = 1;; ++check) {
        Ref listed = instances_of_ids(client, ids);
        if (!any_of(listed, [](Handle instance) { return !is_state(instance, "terminated"); })) {
            return true;
        }
        if (check == kTerminationChecks) return false;
        call(sleep, {interval});
    }
}

void report_not_terminated(Handle ids) {
    print(str("=> Stopped"));
    print_error(format("%S not terminated after %d minutes of waiting; the group and the key pair "
                       "were left in place",
                       joined(ids).get(), kWaitMinutes),
                str("see their state with `skyrig status`; once they are terminated, run skyrig "
                    "destroy again"));
}

// Instances already shutting down are left out: they terminate without
// destroy, which waits for those still using the group before deleting it.
constexpr std::initializer_list<const char*> kTerminable = {"pending", "running", "stopping",
                                                            "stopped"};

Ref which_tag(Handle instance) {
    Ref tag = name_tag(instance);
    return is_none(tag) ? str("no Name tag") : format("tagged Name=\"%S\"", tag.get());
}

// What is there to remove, before anything changes, and the instances that
// will keep the group (and so the key pair) in place.
struct Plan {
    Ref instances;
    Ref vpc;  // the default VPC's id, where the group is looked for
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
    Ref id = group_id(group);
    return filtered(alive_instances(client), [&](Handle instance) {
        return uses_group(instance, id) && !is_state(instance, "shutting-down") &&
               !equals(name_tag(instance), settings.INSTANCE_TAG);
    });
}

Plan make_plan(Handle client, const Settings& settings, Handle vpc) {
    Plan plan{tagged_instances(client, settings.INSTANCE_TAG, kTerminable), Ref::borrow(vpc),
              find_group(client, settings.SECURITY_GROUP_NAME, vpc),
              find_key_pair(client, settings.KEY_NAME), Ref()};
    plan.blockers = blockers_of(client, settings, plan.group);
    return plan;
}

void print_blockers(const Plan& plan, const Settings& settings) {
    print(format("These instances also use security group \"%S\", and destroy never terminates "
                 "them:",
                 settings.SECURITY_GROUP_NAME.get()));
    for_each(plan.blockers, [&](Handle instance) {
        print(format("  %S  %S  %S", instance_id(instance).get(), instance_state(instance).get(),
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
        print(format("  instances tagged Name=\"%S\": none found", settings.INSTANCE_TAG.get()));
    } else {
        print(format("  instances tagged Name=\"%S\": %S", settings.INSTANCE_TAG.get(),
                     joined(ids_of(plan.instances)).get()));
    }
    if (is_none(plan.group)) {
        print(format("  security group \"%S\": not found in the default VPC %S",
                     settings.SECURITY_GROUP_NAME.get(), plan.vpc.get()));
    } else {
        print(format("  security group \"%S\" (%S, in the default VPC %S)",
                     settings.SECURITY_GROUP_NAME.get(), group_id(plan.group).get(), plan.vpc.get()));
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

// The planned instances that are still there but no longer carry the tag.
void print_untagged_since(Handle client, const Settings& settings, Handle ids) {
    if (length(ids) == 0) return;
    for_each(instances_of_ids(client, ids), [&](Handle instance) {
        if (is_state(instance, "terminated") || equals(name_tag(instance), settings.INSTANCE_TAG)) {
            return;
        }
        print(format("\tLeft in place: %S, no longer tagged Name=\"%S\"", instance_id(instance).get(),
                     settings.INSTANCE_TAG.get()));
    });
}

// Terminates what the plan showed and a listing after the confirmation still
// shows: tagged, in a state to terminate.  One that lost its tag meanwhile,
// or that appeared since and was never shown, is named and left.
bool terminate_instances(Handle client, const Settings& settings, const Plan& plan) {
    print(format("* Terminating instances tagged \"%S\"...", settings.INSTANCE_TAG.get()));
    Ref planned = ids_of(plan.instances);
    Ref now = ids_of(tagged_instances(client, settings.INSTANCE_TAG, kTerminable));
    Ref chosen = filtered(now, [&](Handle id) { return contains(planned, id); });
    Ref appeared = filtered(now, [&](Handle id) { return !contains(planned, id); });
    Ref lost = filtered(planned, [&](Handle id) { return !contains(now, id); });
    const bool any = length(chosen) != 0;
    if (any) call_method(client, "terminate_instances", {}, {{"InstanceIds", chosen}});
    print(str(any ? "=> OK" : "=> Not found"));
    print_untagged_since(client, settings, lost);
    for_each(appeared, [](Handle id) {
        print(format("\tLeft in place: %S, appeared after the plan", id.get()));
    });
    if (!any) return true;
    print(str("* Waiting for instances until terminated..."));
    if (!wait_until_terminated(client, chosen)) {
        report_not_terminated(chosen);
        return false;
    }
    print(str("=> OK"));
    print(format("\tTerminated: %S", joined(chosen).get()));
    return true;
}

void report_group_in_use(Handle instance, const Settings& settings) {
    Ref tag = name_tag(instance);
    Ref which = which_tag(instance);
    Ref id = instance_id(instance);
    print(str("=> Stopped"));
    // One of the tag still here was tagged after the listing that chose what
    // to terminate.
    Ref hint = equals(tag, settings.INSTANCE_TAG)
                   ? format("%S appeared after the plan; run destroy again", id.get())
                   : format("destroy only terminates instances tagged Name=\"%S\": terminate %S "
                            "yourself (aws ec2 terminate-instances --region %S --instance-ids %S), "
                            "then run skyrig destroy again",
                            settings.INSTANCE_TAG.get(), id.get(), settings.REGION_NAME.get(),
                            id.get());
    print_error(format("instance %S (%S, %S) still uses security group \"%S\"; the group and the "
                       "key pair were left in place",
                       id.get(), instance_state(instance).get(), which.get(),
                       settings.SECURITY_GROUP_NAME.get()),
                hint);
}

// Nothing but a terminated instance may still use the group.  Instances
// shutting down are waited for; any other one stops destroy, for it was not
// terminated here.
bool group_is_free(Handle client, const Settings& settings, Handle group_id) {
    Ref in_group = filtered(alive_instances(client),
                            [&](Handle instance) { return uses_group(instance, group_id); });
    Ref shutting_down =
        filtered(in_group, [](Handle instance) { return is_state(instance, "shutting-down"); });
    Ref holder =
        first_of(in_group, [](Handle instance) { return !is_state(instance, "shutting-down"); });
    if (length(shutting_down) != 0) {
        Ref ids = ids_of(shutting_down);
        print(format("\tWaiting for %S, shutting down", joined(ids).get()));
        if (!wait_until_terminated(client, ids)) {
            report_not_terminated(ids);
            return false;
        }
    }
    if (is_none(holder)) return true;
    report_group_in_use(holder, settings);
    return false;
}

bool delete_group(Handle client, const Settings& settings, Handle vpc) {
    print(format("* Deleting security group \"%S\"...", settings.SECURITY_GROUP_NAME.get()));
    Ref group = find_group(client, settings.SECURITY_GROUP_NAME, vpc);
    if (is_none(group)) {
        print(str("=> Not found"));
        return true;
    }
    Ref id = group_id(group);
    if (!group_is_free(client, settings, id)) return false;
    Ref deleted = try_call(attr(client, "delete_security_group"), {}, {{"GroupId", id}});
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
    if (!is_str(code, "DependencyViolation") && !is_str(code, "InvalidGroup.InUse")) error.raise();
    print(str("=> Stopped"));
    print_error(format("the service refused to delete security group \"%S\" (%S), which is "
                       "still in use (%S); the key pair was left in place",
                       settings.SECURITY_GROUP_NAME.get(), id.get(), code.get()),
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
    Ref vpc = run_vpc(client, settings);
    if (is_none(vpc)) return ExitStatus::failure;
    Plan plan = make_plan(client, settings, vpc);
    if (plan.empty()) {
        print(format("Nothing to remove in region %S: no instance tagged Name=\"%S\", no security "
                     "group \"%S\", no key pair \"%S\"",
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
    if (!terminate_instances(client, settings, plan)) return ExitStatus::failure;
    if (!delete_group(client, settings, plan.vpc)) return ExitStatus::failure;
    delete_key_pair(client, settings);
    return ExitStatus::success;
}

}  // namespace skyrig::cli
