// skyrig status: what exists for the settings in force, from describe
// requests only, as text or as one JSON object.
#include <sys/stat.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "command_line/account.h"
#include "command_line/commands.h"
#include "command_line/host_keys.h"
#include "command_line/key_file.h"
#include "command_line/private_file.h"
#include "command_line/text.h"

namespace skyrig::cli {

namespace {

struct KeyFile {
    Ref path;
    bool exists = false;
    Ref mode;  // "0600" and the like, or None
    // The public half of the key it holds, when it holds one this command
    // can read, and whether that is the key pair's.
    std::optional<keys::PublicKey> key;
    std::optional<bool> fits;
    std::vector<LeftoverKeyFile> leftovers;
};

struct InstanceSummary {
    Ref id;
    Ref state;
    Ref public_ip;  // or None
    // Whether skyrig ssh pinned its host keys; told for tagged instances.
    std::optional<bool> host_keys_pinned;
};

// Everything status reports, gathered before anything is shown.
struct Report {
    Ref region;
    Ref key_name;
    bool key_pair_exists = false;
    KeyFile key_file;
    Ref group_name;
    bool group_exists = false;
    Ref group_id;  // or None
    bool ssh_rule = false;
    bool tcp_rule = false;
    Ref tag;
    std::vector<InstanceSummary> tagged;
    std::vector<InstanceSummary> untagged;
};

// The key file in the current directory; anything but a regular file there
// counts as no key file.
KeyFile look_at_key_file(const Settings& settings) {
    KeyFile file{settings.key_file(), false, Ref::none(), std::nullopt, std::nullopt, {}};
    Ref result = try_call(attr(import("os"), "stat"), {file.path}, {});
    if (!result) {
        clear_error_of({PyExc_FileNotFoundError, PyExc_NotADirectoryError});
        return file;
    }
    const long st_mode = long_of(attr(result, "st_mode"));
    if (!S_ISREG(st_mode)) return file;
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04lo", static_cast<unsigned long>(st_mode) & 07777UL);
    file.exists = true;
    file.mode = str(mode);
    file.key = key_file_public_key(file.path);
    return file;
}

// A port of a rule: an int from 0 to 65535, or -1 where a rule of all
// traffic means every port.  Anything else, however large, reads as no port.
bool read_port(Handle value, long* port) {
    if (!PyLong_Check(value.get()) || PyBool_Check(value.get())) return false;
    int overflow = 0;
    const long number = PyLong_AsLongAndOverflow(value.get(), &overflow);
    if (number == -1 && PyErr_Occurred()) throw_error_set();
    if (overflow != 0 || number < -1 || number > 65535) return false;
    *port = number;
    return true;
}

// Whether a TCP permission's ports, both from 0 to 65535, cover `port`.
bool covers_port(Handle permission, long port) {
    long from = -1;
    long to = -1;
    return read_port(member(permission, "FromPort"), &from) &&
           read_port(member(permission, "ToPort"), &to) && 0 <= from && from <= port &&
           port <= to;
}

// A permission of all traffic has no ports, or -1 for both.
bool ports_of_all_traffic(Handle permission) {
    long ignored = 0;
    Ref from = member(permission, "FromPort");
    Ref to = member(permission, "ToPort");
    return (is_none(from) || read_port(from, &ignored)) && (is_none(to) || read_port(to, &ignored));
}

// Whether one inbound permission lets TCP `port` in from 0.0.0.0/0.  The
// service names TCP "tcp" or by its protocol number "6", and all traffic
// "-1".  A permission of which any part cannot be read is not counted.
bool allows_from_anywhere(Handle permission, long port) {
    Ref protocol = member(permission, "IpProtocol");
    const bool all_traffic = is_str(protocol, "-1");
    const bool tcp = is_str(protocol, "tcp") || is_str(protocol, "6");
    if (!(all_traffic ? ports_of_all_traffic(permission) : tcp && covers_port(permission, port))) {
        return false;
    }
    Ref ranges = member(permission, "IpRanges");
    if (!PyList_Check(ranges.get())) return false;
    return any_of(list(ranges),
                  [](Handle range) { return is_str(member(range, "CidrIp"), "0.0.0.0/0"); });
}

bool has_rule(Handle group, long port) {
    Ref permissions = member(group, "IpPermissions");
    if (!PyList_Check(permissions.get())) return false;
    return any_of(list(permissions),
                  [&](Handle permission) { return allows_from_anywhere(permission, port); });
}

// The known-hosts file skyrig ssh pins host keys in; one that cannot be
// read pins nothing.
std::string known_hosts_text(const Settings& settings) {
    return read_file(text_of(settings.known_hosts_file())).text;
}

// With `known_hosts`, each summary also tells whether the instance's host
// keys are pinned there.
std::vector<InstanceSummary> summaries(Handle instances,
                                       const std::string* known_hosts = nullptr) {
    std::vector<InstanceSummary> result;
    for_each(instances, [&](Handle instance) {
        InstanceSummary summary{instance_id(instance), instance_state(instance),
                                public_ip(instance), std::nullopt};
        if (known_hosts != nullptr) {
            summary.host_keys_pinned =
                is_text(summary.id) && pins_host(*known_hosts, text_of(summary.id));
        }
        result.push_back(std::move(summary));
    });
    return result;
}

// The group is the one of that name in the default VPC, where a run makes
// it.
Report gather_report(Handle client, const Settings& settings, Handle vpc) {
    Report report;
    report.region = settings.REGION_NAME;
    report.key_name = settings.KEY_NAME;
    report.key_file = look_at_key_file(settings);
    Ref key_pair = find_key_pair(client, settings.KEY_NAME);
    report.key_pair_exists = !is_none(key_pair);
    Ref public_key = account_public_key(key_pair);
    report.key_file.fits = key_fits(report.key_file.key, public_key);
    report.key_file.leftovers = leftover_key_files(report.key_file.path, public_key);
    report.group_name = settings.SECURITY_GROUP_NAME;
    Ref group = find_group(client, settings.SECURITY_GROUP_NAME, vpc);
    report.group_exists = !is_none(group);
    report.group_id = report.group_exists ? group_id(group) : Ref::none();
    report.ssh_rule = report.group_exists && has_rule(group, 22);
    report.tcp_rule = report.group_exists && has_rule(group, 8080);
    report.tag = settings.INSTANCE_TAG;
    const std::string known_hosts = known_hosts_text(settings);
    report.tagged =
        summaries(tagged_instances(client, settings.INSTANCE_TAG, kAlive), &known_hosts);
    report.untagged = summaries(untagged_instances(client, settings, report.group_id));
    return report;
}

// --- as JSON ---------------------------------------------------------------

Ref instances_json(const std::vector<InstanceSummary>& instances) {
    Ref result = list_of({});
    for (const InstanceSummary& instance : instances) {
        Ref entry = dict_of({{"id", instance.id},
                             {"state", instance.state},
                             {"public_ip", instance.public_ip}});
        if (instance.host_keys_pinned) {
            call_method(entry, "__setitem__",
                        {str("host_keys_pinned"), boolean(*instance.host_keys_pinned)});
        }
        append(result, entry);
    }
    return result;
}

Ref json_of(std::optional<bool> flag) {
    return flag ? boolean(*flag) : Ref::none();
}

// The files a stopped run left; the earlier key files kept beside the key
// file are only told in the text.
Ref leftover_paths(const std::vector<LeftoverKeyFile>& leftovers) {
    Ref paths = list_of({});
    for (const LeftoverKeyFile& leftover : leftovers) {
        if (!leftover.kept) append(paths, leftover.path);
    }
    return paths;
}

void print_json(const Report& report) {
    Ref object = dict_of({
        {"region", report.region},
        {"key_pair", dict_of({{"name", report.key_name},
                              {"exists", boolean(report.key_pair_exists)},
                              {"key_file", report.key_file.path},
                              {"key_file_exists", boolean(report.key_file.exists)},
                              {"key_file_mode", report.key_file.mode},
                              {"key_file_fits", json_of(report.key_file.fits)},
                              {"leftover_key_files", leftover_paths(report.key_file.leftovers)}})},
        {"security_group", dict_of({{"name", report.group_name},
                                    {"exists", boolean(report.group_exists)},
                                    {"id", report.group_id},
                                    {"ssh_rule", boolean(report.ssh_rule)},
                                    {"tcp_rule", boolean(report.tcp_rule)}})},
        {"instances", instances_json(report.tagged)},
        {"untagged_instances", instances_json(report.untagged)},
    });
    print(call_method(import("json"), "dumps", {object}, {{"indent", integer(2)}}));
}

// --- as text ---------------------------------------------------------------

const char* yes_no(bool flag) {
    return flag ? "yes" : "no";
}

void print_instance_lines(const std::vector<InstanceSummary>& instances) {
    for (const InstanceSummary& instance : instances) {
        Ref ip = is_none(instance.public_ip) ? str("no public ip") : instance.public_ip;
        const char* keys = !instance.host_keys_pinned ? ""
                           : *instance.host_keys_pinned ? "  host keys pinned"
                                                        : "  host keys not pinned";
        print(format("  %S  %S  %S%s", instance.id.get(), instance.state.get(), ip.get(), keys));
    }
}

// What the key file holds, after its mode: only said when it can be told.
Ref key_file_verdict(const Report& report) {
    const KeyFile& file = report.key_file;
    if (!file.key) return str(", not a private key this command can read");
    if (!file.fits) return str("");
    if (*file.fits) return str(", fits the key pair");
    return format(", does not fit the key pair \"%S\" in %S: it holds another key (of a key pair "
                  "in another region, or of one deleted since)",
                  report.key_name.get(), report.region.get());
}

void print_leftover_lines(const KeyFile& file) {
    Ref aside = file.exists ? format(" (after moving %S aside)", file.path.get()) : str("");
    for (const LeftoverKeyFile& leftover : file.leftovers) {
        const char* verdict = !leftover.fits ? "holds a private key"
                              : *leftover.fits ? "fits the key pair"
                                               : "holds another key";
        print(format("%s key file %S, %s: %s; put it in place with: %S%S",
                     leftover.kept ? "Earlier" : "Leftover", leftover.path.get(),
                     leftover.kept ? "kept by a run that saved a new key"
                                   : "from a run stopped while saving it",
                     verdict, move_command(leftover.path, file.path).get(), aside.get()));
    }
}

void print_key_lines(const Report& report) {
    print(format("Key pair \"%S\": %s", report.key_name.get(),
                 report.key_pair_exists ? "exists" : "absent"));
    const KeyFile& file = report.key_file;
    if (file.exists) {
        print(format("Key file %S: present, mode %S%s%S", file.path.get(), file.mode.get(),
                     is_str(file.mode, "0600") ? "" : " (ssh wants 0600: chmod 600 it)",
                     key_file_verdict(report).get()));
    } else {
        print(format("Key file %S: absent from the current directory", file.path.get()));
    }
    print_leftover_lines(file);
}

void print_group_lines(const Report& report) {
    if (!report.group_exists) {
        print(format("Security group \"%S\": absent", report.group_name.get()));
        return;
    }
    print(format("Security group \"%S\": exists (%S)", report.group_name.get(),
                 report.group_id.get()));
    print(format("  inbound TCP 22 from 0.0.0.0/0: %s", yes_no(report.ssh_rule)));
    print(format("  inbound TCP 8080 from 0.0.0.0/0: %s", yes_no(report.tcp_rule)));
}

void print_instance_sections(const Report& report) {
    if (report.tagged.empty()) {
        print(format("Instances tagged Name=\"%S\": none", report.tag.get()));
    } else {
        print(format("Instances tagged Name=\"%S\":", report.tag.get()));
        print_instance_lines(report.tagged);
    }
    if (report.untagged.empty()) return;
    print(format("Instances without a Name tag, launched with key pair \"%S\" in group \"%S\":",
                 report.key_name.get(), report.group_name.get()));
    print_instance_lines(report.untagged);
    print(str("  These are billed like any other instance, but neither a run nor destroy acts "
              "on them."));
    print(format("  Remove each one yourself, in the EC2 console or with: aws ec2 "
                 "terminate-instances --region %S --instance-ids ID",
                 report.region.get()));
}

void print_text(const Report& report) {
    print(format("Region: %S", report.region.get()));
    print_key_lines(report);
    print_group_lines(report);
    print_instance_sections(report);
}

}  // namespace

ExitStatus run_status(Handle skyrig, Handle args) {
    Settings settings = Settings::of(skyrig);
    Ref client = ec2_client(skyrig, settings);
    Ref vpc = run_vpc(client, settings);
    if (is_none(vpc)) return ExitStatus::failure;
    Report report = gather_report(client, settings, vpc);
    if (flag_given(args, "json")) {
        print_json(report);
    } else {
        print_text(report);
    }
    return ExitStatus::success;
}

}  // namespace skyrig::cli
