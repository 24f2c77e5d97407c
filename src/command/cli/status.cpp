// skyrig status: what exists for the settings in force, from describe
// requests only, as text or as one JSON object.
#include <sys/stat.h>

#include <cstdio>
#include <vector>

#include "command/cli/account.h"
#include "command/cli/command.h"
#include "command/cli/key_file.h"
#include "module/errors.h"

namespace skyrig::cli {

namespace {

// Builds one picture of the key pair, key file, security group and instances, then prints it as
// indented JSON or as lines of text. run_status() drives this: gather() makes the requests and
// returns a dict in the JSON's shape, while also filling a KeyFile through a reference. The text
// path reads both, because the key file's content and the verdicts on leftovers are kept out of
// the dict. The text helpers therefore need a KeyFile that gather() has completed. Absent things
// are carried as None throughout, so each helper tests for None before it looks inside.
struct KeyFile {
    Ref path;
    // Stays false for a directory or other non-regular file of that name, and mode and content are
    // then None.
    bool exists = false;
    Ref mode;     // "0600" and the like, or None
    Ref content;  // bytes, or None
    Ref fits;     // as key_file_fits()
    // Holds the earlier key files marked as kept too; paths_of() sorts those out for the JSON,
    // say_leftovers() shows both kinds.
    std::vector<LeftoverKeyFile> leftovers;
};

// The key file in the current directory; anything but a regular file there
// counts as no key file.
KeyFile look_at_key_file(const Settings& settings) {
    // The fields start as None and not as empty Refs, so that the early returns below leave values
    // gather() can put into the dict as they are.
    KeyFile file{settings.key_file(), false, Ref::none(), Ref::none(), Ref::none(), {}};
    // os.stat follows symbolic links: a link to a regular file counts as a key file, and a
    // dangling link counts as absent.
    Ref result = Ref::steal(PyObject_CallMethod(import("os").get(), "stat", "O", file.path.get()));
    if (!result) {
        // Just these two errors mean that nothing is there. Another one, such as a permission
        // error on the directory, is passed on, since "absent" would be a false report.
        if (!PyErr_ExceptionMatches(PyExc_FileNotFoundError) &&
            !PyErr_ExceptionMatches(PyExc_NotADirectoryError)) {
            throw_error_set();
        }
        PyErr_Clear();
        return file;
    }
    const long st_mode = PyLong_AsLong(attr(result, "st_mode").get());
    // -1 is also a value PyLong_AsLong can return in earnest, so only the pending exception tells
    // a failure.
    if (st_mode == -1 && PyErr_Occurred()) throw_error_set();
    if (!S_ISREG(st_mode)) return file;
    char mode[8];
    // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits:
    // 0100600 becomes "0600". Four octal digits at most, with the terminator, fit the buffer.
    std::snprintf(mode, sizeof mode, "%04lo", static_cast<unsigned long>(st_mode) & 07777UL);
    file.exists = true;
    file.mode = str(mode);
    file.content = read_key_file(file.path);
    return file;
}

// One permission must pass on protocol, ports and source together. The source is looked for in
// IpRanges alone, so IPv6 ranges and rules that name another group do not count.
bool allows_from_anywhere(Handle permission, long port) {
    Ref protocol = get(permission, "IpProtocol");
    if (!PyUnicode_Check(protocol.get())) return false;
    const bool all_traffic = PyUnicode_CompareWithASCIIString(protocol.get(), "-1") == 0;
    // TCP may be given by name or by its protocol number, 6. All-traffic rules skip the port test
    // below.
    if (!all_traffic && PyUnicode_CompareWithASCIIString(protocol.get(), "tcp") != 0 &&
        PyUnicode_CompareWithASCIIString(protocol.get(), "6") != 0) {
        return false;
    }
    if (!all_traffic) {
        Ref from = get(permission, "FromPort");
        Ref to = get(permission, "ToPort");
        // A TCP rule whose ports are missing or not integers counts as not matching; converting
        // None would leave an exception pending.
        if (!PyLong_Check(from.get()) || !PyLong_Check(to.get())) return false;
        // Both ends are inclusive: for port 22, a range of 20 to 25 goes on to the source test,
        // while 80 to 80 stops here because 80 is above 22.
        if (PyLong_AsLong(from.get()) > port || PyLong_AsLong(to.get()) < port) return false;
    }
    Ref ranges = get(permission, "IpRanges");
    if (ranges.get() == Py_None) return false;
    Ref range_list = list(ranges);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(range_list.get()); ++i) {
        Ref cidr = get(PyList_GET_ITEM(range_list.get(), i), "CidrIp");
        if (PyUnicode_Check(cidr.get()) &&
            PyUnicode_CompareWithASCIIString(cidr.get(), "0.0.0.0/0") == 0) {
            return true;
        }
    }
    return false;
}

// Whether the group lets TCP `port` in from 0.0.0.0/0.
bool has_rule(Handle group, long port) {
    Ref permissions = get(group, "IpPermissions");
    if (permissions.get() == Py_None) return false;
    Ref all = list(permissions);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(all.get()); ++i) {
        if (allows_from_anywhere(PyList_GET_ITEM(all.get(), i), port)) return true;
    }
    return false;
}

// The address is read with get(), as an instance may have none; the None then shows as null in the
// JSON and as words in say_instances().
Ref instance_summaries(Handle instances) {
    Ref result = list_of({});
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(instances.get()); ++i) {
        Handle instance = PyList_GET_ITEM(instances.get(), i);
        Ref summary = dict_of({{"id", item(instance, "InstanceId")},
                               {"state", item(item(instance, "State"), "Name")},
                               {"public_ip", get(instance, "PublicIpAddress")}});
        require_status(PyList_Append(result.get(), summary.get()));
    }
    return result;
}

Ref paths_of(const std::vector<LeftoverKeyFile>& leftovers) {
    Ref paths = list_of({});
    for (const LeftoverKeyFile& leftover : leftovers) {
        // Files kept by an earlier run are left out of the JSON list; the text output still names
        // them.
        if (!leftover.kept) require_status(PyList_Append(paths.get(), leftover.path.get()));
    }
    return paths;
}

// Everything status reports, in the shape of the JSON object.
Ref gather(Handle skyrig, const Settings& settings, KeyFile& key_file) {
    Ref client = ec2_client(skyrig, settings);
    // This replaces the whole struct, so fits and leftovers have to be set after it. They also
    // wait for the public key, which comes from the key pair's description.
    key_file = look_at_key_file(settings);
    Ref key_pair = find_key_pair(client, settings.key_name);
    // Without a key pair there is no public key to compare with, and None goes on to both
    // comparisons below.
    Ref public_key = key_pair.get() != Py_None ? get(key_pair, "PublicKey") : Ref::none();
    key_file.fits = key_file_fits(key_file.content, public_key);
    key_file.leftovers = leftover_key_files(key_file.path, public_key);
    Ref group = find_group(client, settings.group_name);
    // Guards each look into the group below: when it is false, the conditional and the &&
    // operators never touch the None that stands for the group.
    const bool group_exists = group.get() != Py_None;
    Ref tagged = tagged_instances(client, settings.tag, kAlive);
    Ref untagged = untagged_instances(client, settings);
    // say_text() and say_instances() read these entries by key, so a key renamed here or in
    // instance_summaries() has to be renamed there as well.
    return dict_of({
        {"region", settings.region},
        {"key_pair", dict_of({{"name", settings.key_name},
                              {"exists", boolean(key_pair.get() != Py_None)},
                              {"key_file", key_file.path},
                              {"key_file_exists", boolean(key_file.exists)},
                              {"key_file_mode", key_file.mode},
                              {"key_file_fits", key_file.fits},
                              {"leftover_key_files", paths_of(key_file.leftovers)}})},
        {"security_group",
         dict_of({{"name", settings.group_name},
                  {"exists", boolean(group_exists)},
                  {"id", group_exists ? item(group, "GroupId") : Ref::none()},
                  {"ssh_rule", boolean(group_exists && has_rule(group, 22))},
                  {"tcp_rule", boolean(group_exists && has_rule(group, 8080))}})},
        {"instances", instance_summaries(tagged)},
        {"untagged_instances", instance_summaries(untagged)},
    });
}

const char* yes_no(Handle flag) {
    return truth(flag) ? "yes" : "no";
}

// Takes the summaries made by instance_summaries(), not instances as the service describes them.
void say_instances(Handle instances) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(instances.get()); ++i) {
        Handle instance = PyList_GET_ITEM(instances.get(), i);
        Ref ip = item(instance, "public_ip");
        // Only the local reference changes; the report keeps its None.
        if (ip.get() == Py_None) ip = str("no public ip");
        say(format("  %S  %S  %S", item(instance, "id").get(), item(instance, "state").get(),
                   ip.get()));
    }
}

// What the key file holds, after its mode: only said when it can be told.
Ref key_file_verdict(const KeyFile& key_file, const Settings& settings) {
    if (!holds_private_key(key_file.content)) {
        return str(", not a private key this command can read");
    }
    // None means that the fit could not be told. It has to be caught before truth(), which would
    // turn it into a yes or no.
    if (key_file.fits.get() == Py_None) return str("");
    if (truth(key_file.fits)) return str(", fits the key pair");
    return format(", does not fit the key pair \"%S\" in %S: it holds another key (of a key pair "
                  "in another region, or of one deleted since)",
                  settings.key_name.get(), settings.region.get());
}

void say_leftovers(const KeyFile& key_file) {
    // A file already at the target path would be in the way of the suggested move, so the advice
    // then ends with moving it aside first.
    Ref aside = key_file.exists ? format(" (after moving %S aside)", key_file.path.get()) : str("");
    for (const LeftoverKeyFile& leftover : key_file.leftovers) {
        // As in key_file_verdict(), None is tested first: the file holds a private key, but
        // whether it fits is not known.
        const char* verdict = leftover.fits.get() == Py_None ? "holds a private key"
                              : truth(leftover.fits)         ? "fits the key pair"
                                                             : "holds another key";
        say(format("%s key file %S, %s: %s; put it in place with: %S%S",
                   leftover.kept ? "Earlier" : "Leftover", leftover.path.get(),
                   leftover.kept ? "kept by a run that saved a new key" : "from a run stopped while saving it",
                   verdict, move_command(leftover.path, key_file.path).get(), aside.get()));
    }
}

void say_text(Handle report, const Settings& settings, const KeyFile& key_file) {
    Ref key_pair = item(report, "key_pair");
    Ref group = item(report, "security_group");
    say(format("Region: %S", settings.region.get()));
    say(format("Key pair \"%S\": %s", settings.key_name.get(),
               truth(item(key_pair, "exists")) ? "exists" : "absent"));
    if (truth(item(key_pair, "key_file_exists"))) {
        Ref mode = item(key_pair, "key_file_mode");
        // The mode is compared as text in the form look_at_key_file() wrote it, so "0644" brings
        // the chmod hint and "0600" does not.
        const bool owner_only = PyUnicode_CompareWithASCIIString(mode.get(), "0600") == 0;
        say(format("Key file %S: present, mode %S%s%S", item(key_pair, "key_file").get(),
                   mode.get(), owner_only ? "" : " (ssh wants 0600: chmod 600 it)",
                   key_file_verdict(key_file, settings).get()));
    } else {
        say(format("Key file %S: absent from the current directory",
                   item(key_pair, "key_file").get()));
    }
    // Outside the branches above, since a leftover matters both when the key file is absent and
    // when it holds another key.
    say_leftovers(key_file);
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
        say(format("Instances tagged Name=%S: none", settings.tag.get()));
    } else {
        say(format("Instances tagged Name=%S:", settings.tag.get()));
        say_instances(tagged);
    }
    Ref untagged = item(report, "untagged_instances");
    // Nothing is said when there are none, unlike for tagged instances, as this part is a warning
    // about cost.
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
    KeyFile key_file;
    // All requests are done before the first line is printed, so a failing one leaves no half
    // report on the output.
    Ref report = gather(skyrig, settings, key_file);
    // The JSON branch says nothing else, which keeps the output parseable as a single object.
    if (truth(option(args, "json"))) {
        Ref indent = require(PyLong_FromLong(2));
        say(call_method(import("json"), "dumps", {report}, {{"indent", indent}}));
    } else {
        say_text(report, settings, key_file);
    }
    return success;
}

}  // namespace skyrig::cli
