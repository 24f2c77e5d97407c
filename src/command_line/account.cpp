/*
 * Turns the module's settings and credentials into an EC2 client and reads key pairs, VPCs,
 * security groups and instances through it. Credentials pass check_and_mask() before a client is
 * built from them. Answers are read through member() and the answer_ helpers, which separate a
 * missing field from one of the wrong type. Lookups by name filter at the service and then compare
 * again here. Instance queries all go through find_instances(), which checks id and state. The
 * calls build on each other: the VPC id leads to the group, and the group's id to the untagged
 * instances.
 */
#include "command_line/account.h"

#include "command_line/commands.h"
#include "module/errors.h"

namespace skyrig::cli {

namespace {

// These names go into the text of malformed(), so that the error tells which request was answered
// badly.
constexpr const char kDescribeKeyPairs[] = "DescribeKeyPairs";
constexpr const char kDescribeVpcs[] = "DescribeVpcs";
constexpr const char kDescribeSecurityGroups[] = "DescribeSecurityGroups";
constexpr const char kDescribeInstances[] = "DescribeInstances";

// Also the mark by which is_credentials_form_error() knows this error again, so it has to be
// raised as the whole message, with nothing added.
constexpr const char kCredentialsForm[] =
    "the access key id or the secret access key read from the credentials file is empty, or "
    "holds whitespace, a control character or a quote";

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
        // The error is taken out of the interpreter first, because putting sys.stdout back runs
        // Python calls that must not start with an exception pending.
        PendingError error = PendingError::take();
        // A failure to put the stream back goes through report_if_fails(), so that it does not
        // take the place of the reader's own error raised next.
        report_if_fails([&] { set_attr(sys, "stdout", saved); }, sys);
        error.raise();
    }
    set_attr(sys, "stdout", saved);
    return credentials;
}

// A value a request can carry as it is: signed into a header, nothing in it
// may end or fold the header, and nothing may hide in plain sight where it
// is shown.
bool of_the_expected_form(Handle value) {
    if (!PyUnicode_Check(value.get()) || PyUnicode_GET_LENGTH(value.get()) == 0) return false;
    const int kind = PyUnicode_KIND(value.get());
    const void* data = PyUnicode_DATA(value.get());
    for (Py_ssize_t i = 0; i < PyUnicode_GET_LENGTH(value.get()); ++i) {
        const Py_UCS4 c = PyUnicode_READ(kind, data, i);
        // Both character tests are needed: a plain space counts as printable, and a zero-width
        // character is not whitespace. A value with a newline left at its end is refused here.
        if (Py_UNICODE_ISSPACE(c) || !Py_UNICODE_ISPRINTABLE(c) || c == '"' || c == '\'') {
            return false;
        }
    }
    return true;
}

// Does not return, so callers need no branch after it. A bad VPC id, for example, reads "malformed
// answer to DescribeVpcs: VpcId is not a string".
[[noreturn]] void malformed(const char* operation, const char* key, const char* expected) {
    raise_error(PyExc_ValueError, "malformed answer to %s: %s is not %s", operation, key, expected);
}

// Whether entry[key] is a str equal to `wanted`.
bool text_equals(Handle entry, const char* key, Handle wanted) {
    // A missing or non-text value simply does not match; unlike answer_text(), this raises no
    // error for it.
    Ref value = member(entry, key);
    return PyUnicode_Check(value.get()) && equals(value, wanted);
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

}  // namespace

Settings Settings::of(Handle skyrig) {
    Settings settings;
// Expands to one assignment for each setting in the list, such as settings.KEY_NAME = attr(skyrig,
// "KEY_NAME"). A setting added to the list is thus declared in the struct and read here without
// further edits.
#define SKYRIG_READ(setting, ...) settings.setting = attr(skyrig, #setting);
    SKYRIG_SETTINGS(SKYRIG_READ)
#undef SKYRIG_READ
    return settings;
}

// A relative name, so it means a file in the current directory: KEY_NAME "demo" gives "demo.pem".
Ref Settings::key_file() const {
    return concat(KEY_NAME, str(".pem"));
}

Ref Settings::known_hosts_file() const {
    return concat(KEY_NAME, str(".known_hosts"));
}

namespace {

void check_and_mask(Handle credentials) {
    Ref key_id = attr(credentials, "aws_access_key_id");
    Ref secret = attr(credentials, "aws_secret_access_key");
    // Comes before the form check, so that a secret about to be refused is already masked when the
    // error is shown.
    mask_in_stderr(secret);
    // Both values share one message, which quotes neither of them.
    if (!of_the_expected_form(key_id) || !of_the_expected_form(secret)) {
        raise_error(PyExc_ValueError, "%s", kCredentialsForm);
    }
}

}  // namespace

Ref checked_credentials(Handle skyrig) {
    Ref credentials = read_credentials_quietly(skyrig);
    check_and_mask(credentials);
    return credentials;
}

void check_credentials_of_the_run(Handle skyrig) {
    Ref credentials;
    try {
        credentials = read_credentials_quietly(skyrig);
    } catch (const PyErrorSet&) {
        // A file the reader fails on is the run's to report, after its own
        // progress line, as a run alone would.
        clear_error_of({PyExc_Exception});
        // Nothing was read on this path, so nothing is checked or masked here.
        return;
    }
    // Stands outside the try block, so that its ValueError reaches the caller and is not cleared
    // as a reader's failure.
    check_and_mask(credentials);
}

bool is_credentials_form_error(Handle error) {
    if (!is_instance(error, PyExc_ValueError)) return false;
    Ref args = attr(error, "args");
    // The type alone is not enough, since malformed() raises ValueError too; the single argument
    // has to equal the fixed text.
    return PyTuple_Check(args.get()) && PyTuple_GET_SIZE(args.get()) == 1 &&
           is_str(PyTuple_GET_ITEM(args.get(), 0), kCredentialsForm);
}

Ref ec2_client(Handle skyrig, const Settings& settings) {
    // Runs before boto3 is imported or a session made, so refused credentials stop the command
    // before any request.
    Ref credentials = checked_credentials(skyrig);
    // The keys are given explicitly, which keeps boto3 from searching the environment or its own
    // configuration files for others.
    Ref session = call(attr(import("boto3"), "Session"), {},
                       {{"aws_access_key_id", attr(credentials, "aws_access_key_id")},
                        {"aws_secret_access_key", attr(credentials, "aws_secret_access_key")}});
    return call_method(session, "client", {str("ec2")},
                       {{"region_name", settings.REGION_NAME}, {"config", client_config()}});
}

// --- reading answers ---------------------------------------------------------

Ref member(Handle mapping, const char* key) {
    // Anything but a dict reads as having no such key, so a nested lookup needs no test of its own
    // for a missing parent.
    if (!PyDict_Check(mapping.get())) return Ref::none();
    PyObject* value = PyDict_GetItemWithError(mapping.get(), name(key).get());
    // A null result means either a missing key or a failed lookup, and only the pending exception
    // tells them apart.
    if (value == nullptr && PyErr_Occurred()) throw_error_set();
    return value == nullptr ? Ref::none() : Ref::borrow(value);
}

Ref answer_entries(Handle mapping, const char* key, const char* operation) {
    Ref value = member(mapping, key);
    // A missing list and an explicit None both become an empty one, so callers can loop without a
    // test.
    if (is_none(value)) return list_of({});
    if (!PyList_Check(value.get())) malformed(operation, key, "a list");
    // A copy, so that nothing changes the entries under the loops that read
    // them.
    Ref entries = list(value);
    // One entry that is not a dict refuses the whole answer; skipping it could make something that
    // exists look absent.
    for_each(entries, [&](Handle entry) {
        if (!PyDict_Check(entry.get())) malformed(operation, key, "a list of objects");
    });
    return entries;
}

// The field is required: a missing one comes back from member() as None, which is not a string,
// and raises as well.
Ref answer_text(Handle mapping, const char* key, const char* operation) {
    Ref value = member(mapping, key);
    if (!PyUnicode_Check(value.get())) malformed(operation, key, "a string");
    return value;
}

Ref answer_text_or_none(Handle mapping, const char* key, const char* operation) {
    Ref value = member(mapping, key);
    // Only a missing field or None is excused here; a number, for instance, is still malformed.
    if (is_none(value)) return Ref::none();
    if (!PyUnicode_Check(value.get())) malformed(operation, key, "a string");
    return value;
}

// --- the describe calls ------------------------------------------------------

Ref find_key_pair(Handle client, Handle name) {
    // Asked for by filter and not by the KeyNames parameter, with which the service answers an
    // unknown name with an error. With a filter, absence is just an empty list.
    Ref found = call_method(client, "describe_key_pairs", {},
                            {{"Filters", list_of({filter("key-name", list_of({name}))})},
                             {"IncludePublicKey", boolean(true)}});
    // Only what truly has the name, whatever the service's filter let by.
    return first_of(answer_entries(found, "KeyPairs", kDescribeKeyPairs),
                    [&](Handle pair) { return text_equals(pair, "KeyName", name); });
}

Ref default_vpc(Handle client) {
    Ref found = call_method(client, "describe_vpcs", {},
                            {{"Filters", list_of({filter("isDefault", str_list({"true"}))})}});
    // Only the boolean True counts; a text "true" in the answer does not make a VPC the default.
    Ref vpc = first_of(answer_entries(found, "Vpcs", kDescribeVpcs),
                       [](Handle entry) { return member(entry, "IsDefault").get() == Py_True; });
    return is_none(vpc) ? vpc : answer_text(vpc, "VpcId", kDescribeVpcs);
}

Ref run_vpc(Handle client, const Settings& settings) {
    Ref vpc = default_vpc(client);
    // The None still goes back to the caller, who must test for it before find_group(), which
    // needs a VPC id.
    if (is_none(vpc)) report_no_default_vpc(settings.REGION_NAME, str("DescribeVpcs found none"));
    return vpc;
}

Ref find_group(Handle client, Handle name, Handle vpc_id) {
    // Group names are unique only within a VPC, so the name alone could find a group of the same
    // name in another one.
    Ref filters = list_of({filter("group-name", list_of({name})), filter("vpc-id", list_of({vpc_id}))});
    Ref found = call_method(client, "describe_security_groups", {}, {{"Filters", filters}});
    Ref group = first_of(answer_entries(found, "SecurityGroups", kDescribeSecurityGroups),
                         [&](Handle entry) {
                             return text_equals(entry, "GroupName", name) &&
                                    text_equals(entry, "VpcId", vpc_id);
                         });
    // A group without a readable id is no answer to act on.
    if (!is_none(group)) group_id(group);
    return group;
}

Ref group_id(Handle group) {
    return answer_text(group, "GroupId", kDescribeSecurityGroups);
}

Ref find_instances(Handle client, Handle filters) {
    Ref paginator = call_method(client, "get_paginator", {str("describe_instances")});
    Ref pages = call_method(paginator, "paginate", {}, {{"Filters", filters}});
    Ref found = list_of({});
    // The paginator asks for each page as the loop reaches it, so a request can fail here, after
    // earlier pages were read. The instances found are gathered in one flat list and their
    // reservations dropped.
    for_each(pages, [&](Handle page) {
        for_each(answer_entries(page, "Reservations", kDescribeInstances), [&](Handle reservation) {
            for_each(answer_entries(reservation, "Instances", kDescribeInstances), [&](Handle instance) {
                // What every reader of an instance takes for granted.
                instance_id(instance);
                // Called for their checks alone; the results are dropped. A bad entry thus fails
                // the query before any caller acts on part of the list.
                instance_state(instance);
                append(found, instance);
            });
        });
    });
    return found;
}

Ref instance_id(Handle instance) {
    return answer_text(instance, "InstanceId", kDescribeInstances);
}

// The state is nested, as in {"Name": "running"}, so the outer object is checked before the text
// within it.
Ref instance_state(Handle instance) {
    Ref state = member(instance, "State");
    if (!PyDict_Check(state.get())) malformed(kDescribeInstances, "State", "an object");
    return answer_text(state, "Name", kDescribeInstances);
}

// None is an ordinary result, for example for a stopped instance whose address was released.
Ref public_ip(Handle instance) {
    return answer_text_or_none(instance, "PublicIpAddress", kDescribeInstances);
}

bool is_state(Handle instance, const char* state) {
    return is_str(instance_state(instance), state);
}

// None means no Name tag at all. A Name tag with an empty value gives an empty string, so
// untagged_instances() does not count that instance as untagged.
Ref name_tag(Handle instance) {
    Ref tag = first_of(answer_entries(instance, "Tags", kDescribeInstances),
                       [](Handle entry) { return is_str(member(entry, "Key"), "Name"); });
    return is_none(tag) ? tag : answer_text(tag, "Value", kDescribeInstances);
}

bool uses_group(Handle instance, Handle wanted) {
    return any_of(answer_entries(instance, "SecurityGroups", kDescribeInstances), [&](Handle group) {
        Ref id = answer_text_or_none(group, "GroupId", kDescribeInstances);
        // A group entry without an id cannot match, and the search goes on to the next one.
        return !is_none(id) && equals(id, wanted);
    });
}

Ref alive_instances(Handle client) {
    return find_instances(client, list_of({filter("instance-state-name", str_list(kAlive))}));
}

Ref tagged_instances(Handle client, Handle tag, std::initializer_list<const char*> states) {
    // The service treats * and ? in filter values as wildcards, so a tag "web*" would also bring
    // in "web-1"; the comparison below removes it. An instance without a Name tag compares as None
    // and drops out too.
    Ref filters = list_of({filter("tag:Name", list_of({tag})),
                           filter("instance-state-name", str_list(states))});
    // Only what truly carries the tag, whatever the service's filter let by.
    return filtered(find_instances(client, filters),
                    [&](Handle instance) { return equals(name_tag(instance), tag); });
}

Ref untagged_instances(Handle client, const Settings& settings, Handle group_id) {
    if (is_none(group_id)) return list_of({});  // no group, so nothing launched into it
    // The service narrows the list by key pair and state. A missing tag is not something a filter
    // can ask for, so that test and the one for the group are made on the results.
    Ref filters = list_of({filter("key-name", list_of({settings.KEY_NAME})),
                           filter("instance-state-name", str_list(kAlive))});
    return filtered(find_instances(client, filters), [&](Handle instance) {
        return is_none(name_tag(instance)) && uses_group(instance, group_id);
    });
}

Ref instances_of_ids(Handle client, Handle ids) {
    // Asked for by filter and not by the InstanceIds parameter, with which one unknown id would
    // fail the whole request. The ids have to come as a list.
    return find_instances(client, list_of({filter("instance-id", ids)}));
}

}  // namespace skyrig::cli
