#include "command_line/account.h"

#include "module/errors.h"

namespace skyrig::cli {

namespace {

// {"Name": name, "Values": values}, one filter of a describe request.
Ref filter(const char* name, Handle values) {
    return dict_of({{"Name", str(name)}, {"Values", values}});
}

Ref str_list(std::initializer_list<const char*> texts) {
    Ref result = list_of({});
    for (const char* text : texts) append(result, str(text));
    return result;
}

// read_credentials_file() with sys.stdout swapped for a scratch buffer, put
// back on every way out.
Ref read_credentials_quietly(Handle skyrig) {
    Ref sys = import("sys");
    Ref saved = attr(sys, "stdout");
    set_attr(sys, "stdout", call(attr(import("io"), "StringIO")));
    Ref credentials;
    try {
        credentials = call(attr(skyrig, "read_credentials_file"));
    } catch (const PyErrorSet&) {
        PendingError error = PendingError::take();
        report_if_fails([&] { set_attr(sys, "stdout", saved); }, sys);
        error.raise();
    }
    set_attr(sys, "stdout", saved);
    return credentials;
}

// An endpoint that takes the connection and never answers must not hold the
// command for minutes.  The SDK's standard retry mode tries 3 times in all;
// retries are not given a count here, so that AWS_MAX_ATTEMPTS still applies.
Ref client_config() {
    return call(attr(import("botocore.config"), "Config"), {},
                {{"connect_timeout", integer(10)},
                 {"read_timeout", integer(60)},
                 {"retries", dict_of({{"mode", str("standard")}})}});
}

// The first entry of `entries` whose `key` equals `name`, or None: only what
// truly has the name, whatever the service's filter let by.
Ref first_named(Handle entries, const char* key, Handle name) {
    return first_of(entries, [&](Handle entry) { return equals(item_or_none(entry, key), name); });
}

}  // namespace

Settings Settings::of(Handle skyrig) {
    Settings settings;
#define SKYRIG_READ(setting, ...) settings.setting = attr(skyrig, #setting);
    SKYRIG_SETTINGS(SKYRIG_READ)
#undef SKYRIG_READ
    return settings;
}

Ref Settings::key_file() const {
    return concat(KEY_NAME, str(".pem"));
}

Ref ec2_client(Handle skyrig, const Settings& settings) {
    Ref credentials = read_credentials_quietly(skyrig);
    Ref session = call(attr(import("boto3"), "Session"), {},
                       {{"aws_access_key_id", attr(credentials, "aws_access_key_id")},
                        {"aws_secret_access_key", attr(credentials, "aws_secret_access_key")}});
    return call_method(session, "client", {str("ec2")},
                       {{"region_name", settings.REGION_NAME}, {"config", client_config()}});
}

Ref find_key_pair(Handle client, Handle name) {
    Ref found = call_method(client, "describe_key_pairs", {},
                            {{"Filters", list_of({filter("key-name", list_of({name}))})}});
    return first_named(item(found, "KeyPairs"), "KeyName", name);
}

Ref find_group(Handle client, Handle name) {
    Ref found = call_method(client, "describe_security_groups", {},
                            {{"Filters", list_of({filter("group-name", list_of({name}))})}});
    return first_named(item(found, "SecurityGroups"), "GroupName", name);
}

Ref find_instances(Handle client, Handle filters) {
    Ref paginator = call_method(client, "get_paginator", {str("describe_instances")});
    Ref pages = call_method(paginator, "paginate", {}, {{"Filters", filters}});
    Ref found = list_of({});
    for_each(pages, [&](Handle page) {
        for_each(item(page, "Reservations"), [&](Handle reservation) {
            for_each(item(reservation, "Instances"), [&](Handle instance) { append(found, instance); });
        });
    });
    return found;
}

Ref name_tag(Handle instance) {
    Ref tags = item_or_none(instance, "Tags");
    if (is_none(tags)) return tags;
    Ref tag = first_of(tags, [](Handle tag) { return is_str(item_or_none(tag, "Key"), "Name"); });
    return is_none(tag) ? tag : item_or_none(tag, "Value");
}

bool uses_group(Handle instance, const char* key, Handle wanted) {
    Ref groups = item_or_none(instance, "SecurityGroups");
    if (is_none(groups)) return false;
    return any_of(groups, [&](Handle group) { return equals(item_or_none(group, key), wanted); });
}

Ref alive_instances(Handle client) {
    return find_instances(client, list_of({filter("instance-state-name", str_list(kAlive))}));
}

Ref tagged_instances(Handle client, Handle tag, std::initializer_list<const char*> states) {
    Ref filters = list_of({filter("tag:Name", list_of({tag})),
                           filter("instance-state-name", str_list(states))});
    // Only what truly carries the tag, whatever the service's filter let by.
    return filtered(find_instances(client, filters),
                    [&](Handle instance) { return equals(name_tag(instance), tag); });
}

Ref untagged_instances(Handle client, const Settings& settings) {
    Ref filters = list_of({filter("key-name", list_of({settings.KEY_NAME})),
                           filter("instance-state-name", str_list(kAlive))});
    return filtered(find_instances(client, filters), [&](Handle instance) {
        return is_none(name_tag(instance)) &&
               uses_group(instance, "GroupName", settings.SECURITY_GROUP_NAME);
    });
}

}  // namespace skyrig::cli
