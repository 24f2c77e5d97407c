// skyrig status: what exists for the settings in force, from describe
// requests only, as text or as one JSON object.
#include <sys/stat.h>

#include <climits>
#include <cstdio>
#include <vector>

#include "command_line/account.h"
#include "command_line/commands.h"

namespace skyrig::cli {

namespace {

struct KeyFile {
    Ref path;
    bool exists = false;
    Ref mode;  // "0600" and the like, or None
};

struct InstanceSummary {
    Ref id;
    Ref state;
    Ref public_ip;  // or None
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
    KeyFile file{settings.key_file(), false, Ref::none()};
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
    return file;
}

// An int's value, those beyond a long's range taken as its nearest end: for
// comparing with a port, where all of them are out of range alike.
long clamped_long(Handle number) {
    int overflow = 0;
    const long value = PyLong_AsLongAndOverflow(number.get(), &overflow);
    if (overflow != 0) return overflow > 0 ? LONG_MAX : LONG_MIN;
    if (value == -1 && PyErr_Occurred()) throw_error_set();
    return value;
}

bool covers_port(Handle permission, long port) {
    Ref from = item_or_none(permission, "FromPort");
    Ref to = item_or_none(permission, "ToPort");
    if (!PyLong_Check(from.get()) || !PyLong_Check(to.get())) return false;
    return clamped_long(from) <= port && port <= clamped_long(to);
}

// Whether one inbound permission lets TCP `port` in from 0.0.0.0/0.  The
// service names TCP "tcp" or by its protocol number "6", and all traffic,
// which has no ports, "-1".
bool allows_from_anywhere(Handle permission, long port) {
    Ref protocol = item_or_none(permission, "IpProtocol");
    const bool all_traffic = is_str(protocol, "-1");
    if (!all_traffic && !is_str(protocol, "tcp") && !is_str(protocol, "6")) return false;
    if (!all_traffic && !covers_port(permission, port)) return false;
    Ref ranges = item_or_none(permission, "IpRanges");
    if (is_none(ranges)) return false;
    return any_of(ranges,
                  [](Handle range) { return is_str(item_or_none(range, "CidrIp"), "0.0.0.0/0"); });
}

bool has_rule(Handle group, long port) {
    Ref permissions = item_or_none(group, "IpPermissions");
    if (is_none(permissions)) return false;
    return any_of(permissions,
                  [&](Handle permission) { return allows_from_anywhere(permission, port); });
}

std::vector<InstanceSummary> summaries(Handle instances) {
    std::vector<InstanceSummary> result;
    for_each(instances, [&](Handle instance) {
        result.push_back({item(instance, "InstanceId"), item(item(instance, "State"), "Name"),
                          item_or_none(instance, "PublicIpAddress")});
    });
    return result;
}

Report gather_report(Handle skyrig, const Settings& settings) {
    Ref client = ec2_client(skyrig, settings);
    Report report;
    report.region = settings.REGION_NAME;
    report.key_name = settings.KEY_NAME;
    report.key_file = look_at_key_file(settings);
    report.key_pair_exists = !is_none(find_key_pair(client, settings.KEY_NAME));
    report.group_name = settings.SECURITY_GROUP_NAME;
    Ref group = find_group(client, settings.SECURITY_GROUP_NAME);
    report.group_exists = !is_none(group);
    report.group_id = report.group_exists ? item(group, "GroupId") : Ref::none();
    report.ssh_rule = report.group_exists && has_rule(group, 22);
    report.tcp_rule = report.group_exists && has_rule(group, 8080);
    report.tag = settings.INSTANCE_TAG;
    report.tagged = summaries(tagged_instances(client, settings.INSTANCE_TAG, kAlive));
    report.untagged = summaries(untagged_instances(client, settings));
    return report;
}

// --- as JSON ---------------------------------------------------------------

Ref instances_json(const std::vector<InstanceSummary>& instances) {
    Ref result = list_of({});
    for (const InstanceSummary& instance : instances) {
        append(result, dict_of({{"id", instance.id},
                                {"state", instance.state},
                                {"public_ip", instance.public_ip}}));
    }
    return result;
}

void print_json(const Report& report) {
    Ref object = dict_of({
        {"region", report.region},
        {"key_pair", dict_of({{"name", report.key_name},
                              {"exists", boolean(report.key_pair_exists)},
                              {"key_file", report.key_file.path},
                              {"key_file_exists", boolean(report.key_file.exists)},
                              {"key_file_mode", report.key_file.mode}})},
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
        print(format("  %S  %S  %S", instance.id.get(), instance.state.get(), ip.get()));
    }
}

void print_key_lines(const Report& report) {
    print(format("Key pair \"%S\": %s", report.key_name.get(),
                 report.key_pair_exists ? "exists" : "absent"));
    const KeyFile& file = report.key_file;
    if (file.exists) {
        print(format("Key file %S: present, mode %S%s", file.path.get(), file.mode.get(),
                     is_str(file.mode, "0600") ? "" : " (ssh wants 0600: chmod 600 it)"));
    } else {
        print(format("Key file %S: absent from the current directory", file.path.get()));
    }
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
        print(format("Instances tagged Name=%S: none", report.tag.get()));
    } else {
        print(format("Instances tagged Name=%S:", report.tag.get()));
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
    Report report = gather_report(skyrig, settings);
    if (flag_given(args, "json")) {
        print_json(report);
    } else {
        print_text(report);
    }
    return ExitStatus::success;
}

}  // namespace skyrig::cli
