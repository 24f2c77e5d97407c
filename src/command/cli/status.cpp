// skyrig status: what exists for the settings in force, from describe
// requests only, as text or as one JSON object.
#include <sys/stat.h>

#include <cstdio>

#include "command/cli/account.h"
#include "command/cli/command.h"
#include "module/errors.h"

namespace skyrig::cli {

namespace {

struct KeyFile {
    Ref path;
    bool exists = false;
    Ref mode;  // "0600" and the like, or None
};

// The key file in the current directory; anything but a regular file there
// counts as no key file.
KeyFile look_at_key_file(const Settings& settings) {
    KeyFile file{settings.key_file(), false, Ref::none()};
    Ref result = Ref::steal(PyObject_CallMethod(import("os").get(), "stat", "O", file.path.get()));
    if (!result) {
        if (!PyErr_ExceptionMatches(PyExc_FileNotFoundError) &&
            !PyErr_ExceptionMatches(PyExc_NotADirectoryError)) {
            throw_error_set();
        }
        PyErr_Clear();
        return file;
    }
    const long st_mode = PyLong_AsLong(attr(result, "st_mode").get());
    if (st_mode == -1 && PyErr_Occurred()) throw_error_set();
    if (!S_ISREG(st_mode)) return file;
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04lo", static_cast<unsigned long>(st_mode) & 07777UL);
    file.exists = true;
    file.mode = str(mode);
    return file;
}

// A port of a rule: an int from 0 to 65535, or -1 where a rule of all
// traffic means every port.  Anything else, however large, reads as no port.
bool read_port(Handle value, long* port) {
    if (!value || !PyLong_Check(value.get()) || PyBool_Check(value.get())) return false;
    int overflow = 0;
    const long number = PyLong_AsLongAndOverflow(value.get(), &overflow);
    if (number == -1 && PyErr_Occurred()) throw_error_set();
    if (overflow != 0 || number < -1 || number > 65535) return false;
    *port = number;
    return true;
}

bool is_text(Handle value, const char* text) {
    return value && PyUnicode_Check(value.get()) &&
           PyUnicode_CompareWithASCIIString(value.get(), text) == 0;
}

// Whether one rule lets TCP `port` in from 0.0.0.0/0.  A rule of which any
// part cannot be read is not counted.
bool allows_from_anywhere(Handle permission, long port) {
    Ref protocol = member(permission, "IpProtocol");
    const bool all_traffic = is_text(protocol, "-1");
    if (!all_traffic && !is_text(protocol, "tcp") && !is_text(protocol, "6")) return false;
    Ref from = member(permission, "FromPort");
    Ref to = member(permission, "ToPort");
    long from_port = -1;
    long to_port = -1;
    if (all_traffic) {
        const bool no_from = !from || from.get() == Py_None;
        const bool no_to = !to || to.get() == Py_None;
        if ((!no_from && !read_port(from, &from_port)) || (!no_to && !read_port(to, &to_port))) {
            return false;
        }
    } else if (!read_port(from, &from_port) || !read_port(to, &to_port) || from_port < 0 ||
               to_port < 0 || from_port > port || to_port < port) {
        return false;
    }
    Ref ranges = member(permission, "IpRanges");
    if (!ranges || !PyList_Check(ranges.get())) return false;
    Ref range_list = list(ranges);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(range_list.get()); ++i) {
        if (is_text(member(PyList_GET_ITEM(range_list.get(), i), "CidrIp"), "0.0.0.0/0")) return true;
    }
    return false;
}

// Whether the group lets TCP `port` in from 0.0.0.0/0.
bool has_rule(Handle group, long port) {
    Ref permissions = member(group, "IpPermissions");
    if (!permissions || !PyList_Check(permissions.get())) return false;
    Ref all = list(permissions);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(all.get()); ++i) {
        if (allows_from_anywhere(PyList_GET_ITEM(all.get(), i), port)) return true;
    }
    return false;
}

Ref instance_summaries(Handle instances) {
    Ref result = list_of({});
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(instances.get()); ++i) {
        Handle instance = PyList_GET_ITEM(instances.get(), i);
        Ref summary = dict_of({{"id", instance_id(instance)},
                               {"state", instance_state(instance)},
                               {"public_ip", public_ip(instance)}});
        require_status(PyList_Append(result.get(), summary.get()));
    }
    return result;
}

// Everything status reports, in the shape of the JSON object.  The group is
// the one of that name in the default VPC, where a run makes it.
Ref gather(Handle client, const Settings& settings, Handle vpc) {
    KeyFile key_file = look_at_key_file(settings);
    Ref key_pair = find_key_pair(client, settings.key_name);
    Ref group = find_group(client, settings.group_name, vpc);
    const bool group_exists = group.get() != Py_None;
    Ref id = group_exists ? group_id(group) : Ref::none();
    Ref tagged = tagged_instances(client, settings.tag, kAlive);
    Ref untagged = untagged_instances(client, settings, id);
    return dict_of({
        {"region", settings.region},
        {"key_pair", dict_of({{"name", settings.key_name},
                              {"exists", boolean(key_pair.get() != Py_None)},
                              {"key_file", key_file.path},
                              {"key_file_exists", boolean(key_file.exists)},
                              {"key_file_mode", key_file.mode}})},
        {"security_group",
         dict_of({{"name", settings.group_name},
                  {"exists", boolean(group_exists)},
                  {"id", id},
                  {"ssh_rule", boolean(group_exists && has_rule(group, 22))},
                  {"tcp_rule", boolean(group_exists && has_rule(group, 8080))}})},
        {"instances", instance_summaries(tagged)},
        {"untagged_instances", instance_summaries(untagged)},
    });
}

const char* yes_no(Handle flag) {
    return truth(flag) ? "yes" : "no";
}

void say_instances(Handle instances) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(instances.get()); ++i) {
        Handle instance = PyList_GET_ITEM(instances.get(), i);
        Ref ip = item(instance, "public_ip");
        if (ip.get() == Py_None) ip = str("no public ip");
        say(format("  %S  %S  %S", item(instance, "id").get(), item(instance, "state").get(),
                   ip.get()));
    }
}

void say_text(Handle report, const Settings& settings) {
    Ref key_pair = item(report, "key_pair");
    Ref group = item(report, "security_group");
    say(format("Region: %S", settings.region.get()));
    say(format("Key pair \"%S\": %s", settings.key_name.get(),
               truth(item(key_pair, "exists")) ? "exists" : "absent"));
    if (truth(item(key_pair, "key_file_exists"))) {
        Ref mode = item(key_pair, "key_file_mode");
        const bool owner_only = PyUnicode_CompareWithASCIIString(mode.get(), "0600") == 0;
        say(format("Key file %S: present, mode %S%s", item(key_pair, "key_file").get(), mode.get(),
                   owner_only ? "" : " (ssh wants 0600: chmod 600 it)"));
    } else {
        say(format("Key file %S: absent from the current directory",
                   item(key_pair, "key_file").get()));
    }
    if (truth(item(group, "exists"))) {
        say(format("Security group \"%S\": exists (%S)", settings.group_name.get(),
                   item(group, "id").get()));
        say(format("  inbound TCP 22 from 0.0.0.0/0: %s", yes_no(item(group, "ssh_rule"))));
        say(format("  inbound TCP 8080 from 0.0.0.0/0: %s", yes_no(item(group, "tcp_rule"))));
    } else {
        say(format("Security group \"%S\": absent", settings.group_name.get()));
    }
    Ref tagged = item(report, "instances");
    if (PyList_GET_SIZE(tagged.get()) == 0) {
        say(format("Instances tagged Name=\"%S\": none", settings.tag.get()));
    } else {
        say(format("Instances tagged Name=\"%S\":", settings.tag.get()));
        say_instances(tagged);
    }
    Ref untagged = item(report, "untagged_instances");
    if (PyList_GET_SIZE(untagged.get()) != 0) {
        say(format("Instances without a Name tag, launched with key pair \"%S\" in group \"%S\":",
                   settings.key_name.get(), settings.group_name.get()));
        say_instances(untagged);
        say("  These are billed like any other instance, but neither a run nor destroy acts "
            "on them.");
        say(format("  Remove each one yourself, in the EC2 console or with: aws ec2 "
                   "terminate-instances --region %S --instance-ids ID",
                   settings.region.get()));
    }
}

}  // namespace

Status run_status(Handle skyrig, Handle args) {
    Settings settings = Settings::of(skyrig);
    Ref client = ec2_client(skyrig, settings);
    Ref vpc = default_vpc(client);
    if (vpc.get() == Py_None) {
        report_no_default_vpc(settings.region, str("DescribeVpcs found none"));
        return failure;
    }
    Ref report = gather(client, settings, vpc);
    if (truth(option(args, "json"))) {
        Ref indent = require(PyLong_FromLong(2));
        say(call_method(import("json"), "dumps", {report}, {{"indent", indent}}));
    } else {
        say_text(report, settings);
    }
    return success;
}

}  // namespace skyrig::cli
