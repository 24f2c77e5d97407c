#include "command/cli/account.h"

#include "command/cli/command.h"
#include "module/errors.h"

namespace skyrig::cli {

namespace {

constexpr const char kDescribeKeyPairs[] = "DescribeKeyPairs";
constexpr const char kDescribeVpcs[] = "DescribeVpcs";
constexpr const char kDescribeSecurityGroups[] = "DescribeSecurityGroups";
constexpr const char kDescribeInstances[] = "DescribeInstances";

constexpr const char kCredentialsForm[] =
    "the access key id or the secret access key read from the credentials file is empty, or "
    "holds whitespace, a control character or a quote";

Ref filter(const char* name, Handle values) {
    return dict_of({{"Name", str(name)}, {"Values", values}});
}

Ref str_list(std::initializer_list<const char*> texts) {
    Ref result = list_of({});
    for (const char* text : texts) require_status(PyList_Append(result.get(), str(text).get()));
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
        const int restored = PyObject_SetAttrString(sys.get(), "stdout", saved.get());
        if (restored < 0) PyErr_Clear();
        error.raise();
    }
    set_attr(sys, "stdout", saved);
    return credentials;
}

// A value a request can carry as it is: signed into a header, it must not
// end it or fold it, and shown nowhere it must not hide in plain sight.
bool of_the_expected_form(Handle value) {
    if (!PyUnicode_Check(value.get()) || PyUnicode_GET_LENGTH(value.get()) == 0) return false;
    const int kind = PyUnicode_KIND(value.get());
    const void* data = PyUnicode_DATA(value.get());
    for (Py_ssize_t i = 0; i < PyUnicode_GET_LENGTH(value.get()); ++i) {
        const Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (Py_UNICODE_ISSPACE(c) || !Py_UNICODE_ISPRINTABLE(c) || c == '"' || c == '\'') {
            return false;
        }
    }
    return true;
}

[[noreturn]] void malformed(const char* operation, const char* key, const char* expected) {
    raise_error(PyExc_ValueError, "malformed answer to %s: %s is not %s", operation, key, expected);
}

}  // namespace

Settings Settings::of(Handle skyrig) {
    return {attr(skyrig, "REGION_NAME"), attr(skyrig, "KEY_NAME"),
            attr(skyrig, "SECURITY_GROUP_NAME"), attr(skyrig, "INSTANCE_TAG"),
            attr(skyrig, "CREDENTIALS_FILE_PATH")};
}

Ref Settings::key_file() const {
    return concat(key_name, str(".pem"));
}

Ref checked_credentials(Handle skyrig) {
    Ref credentials = read_credentials_quietly(skyrig);
    Ref key_id = attr(credentials, "aws_access_key_id");
    Ref secret = attr(credentials, "aws_secret_access_key");
    mask_in_stderr(secret);
    if (!of_the_expected_form(key_id) || !of_the_expected_form(secret)) {
        raise_error(PyExc_ValueError, "%s", kCredentialsForm);
    }
    return credentials;
}

bool is_credentials_form_error(Handle error) {
    if (!PyErr_GivenExceptionMatches(error.get(), PyExc_ValueError)) return false;
    Ref args = attr(error, "args");
    if (!PyTuple_Check(args.get()) || PyTuple_GET_SIZE(args.get()) != 1) return false;
    PyObject* message = PyTuple_GET_ITEM(args.get(), 0);
    return PyUnicode_Check(message) && PyUnicode_CompareWithASCIIString(message, kCredentialsForm) == 0;
}

Ref ec2_client(Handle skyrig, const Settings& settings) {
    Ref credentials = checked_credentials(skyrig);
    Ref session = call(attr(import("boto3"), "Session"), {},
                       {{"aws_access_key_id", attr(credentials, "aws_access_key_id")},
                        {"aws_secret_access_key", attr(credentials, "aws_secret_access_key")}});
    return call_method(session, "client", {str("ec2")}, {{"region_name", settings.region}});
}

Ref member(Handle mapping, const char* key) {
    if (!PyDict_Check(mapping.get())) return Ref();
    Ref name = str(key);
    PyObject* value = PyDict_GetItemWithError(mapping.get(), name.get());
    if (value == nullptr && PyErr_Occurred()) throw_error_set();
    return Ref::borrow(value);
}

Ref answer_entries(Handle mapping, const char* key, const char* operation) {
    Ref value = member(mapping, key);
    if (!value || value.get() == Py_None) return list_of({});
    if (!PyList_Check(value.get())) malformed(operation, key, "a list");
    // A copy, so that nothing can change the entries under the loops that
    // read them.
    Ref entries = list(value);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(entries.get()); ++i) {
        if (!PyDict_Check(PyList_GET_ITEM(entries.get(), i))) malformed(operation, key, "a list of objects");
    }
    return entries;
}

Ref answer_text(Handle mapping, const char* key, const char* operation) {
    Ref value = member(mapping, key);
    if (!value || !PyUnicode_Check(value.get())) malformed(operation, key, "a string");
    return value;
}

Ref answer_text_or_none(Handle mapping, const char* key, const char* operation) {
    Ref value = member(mapping, key);
    if (!value || value.get() == Py_None) return Ref::none();
    if (!PyUnicode_Check(value.get())) malformed(operation, key, "a string");
    return value;
}

namespace {

// Whether entry[key] is a str equal to `wanted`.
bool text_equals(Handle entry, const char* key, Handle wanted) {
    Ref value = member(entry, key);
    return value && PyUnicode_Check(value.get()) &&
           require_status(PyObject_RichCompareBool(value.get(), wanted.get(), Py_EQ)) == 1;
}

}  // namespace

Ref find_key_pair(Handle client, Handle name) {
    Ref found = call_method(client, "describe_key_pairs", {},
                            {{"Filters", list_of({filter("key-name", list_of({name}))})}});
    // Only what truly has the name, whatever the service's filter let by.
    Ref pairs = answer_entries(found, "KeyPairs", kDescribeKeyPairs);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(pairs.get()); ++i) {
        Handle pair = PyList_GET_ITEM(pairs.get(), i);
        if (text_equals(pair, "KeyName", name)) return Ref::borrow(pair);
    }
    return Ref::none();
}

Ref default_vpc(Handle client) {
    Ref found = call_method(client, "describe_vpcs", {},
                            {{"Filters", list_of({filter("isDefault", str_list({"true"}))})}});
    Ref vpcs = answer_entries(found, "Vpcs", kDescribeVpcs);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(vpcs.get()); ++i) {
        Handle vpc = PyList_GET_ITEM(vpcs.get(), i);
        if (member(vpc, "IsDefault").get() == Py_True) return answer_text(vpc, "VpcId", kDescribeVpcs);
    }
    return Ref::none();
}

Ref find_group(Handle client, Handle name, Handle vpc_id) {
    Ref filters = list_of({filter("group-name", list_of({name})), filter("vpc-id", list_of({vpc_id}))});
    Ref found = call_method(client, "describe_security_groups", {}, {{"Filters", filters}});
    Ref groups = answer_entries(found, "SecurityGroups", kDescribeSecurityGroups);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(groups.get()); ++i) {
        Handle group = PyList_GET_ITEM(groups.get(), i);
        if (text_equals(group, "GroupName", name) && text_equals(group, "VpcId", vpc_id)) {
            group_id(group);  // a group without a readable id is no answer to act on
            return Ref::borrow(group);
        }
    }
    return Ref::none();
}

Ref group_id(Handle group) {
    return answer_text(group, "GroupId", kDescribeSecurityGroups);
}

Ref find_instances(Handle client, Handle filters) {
    Ref pages = call_method(call_method(client, "get_paginator", {str("describe_instances")}),
                            "paginate", {}, {{"Filters", filters}});
    Ref found = list_of({});
    Ref iterator = require(PyObject_GetIter(pages.get()));
    while (Ref page = Ref::steal(PyIter_Next(iterator.get()))) {
        Ref reservations = answer_entries(page, "Reservations", kDescribeInstances);
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(reservations.get()); ++i) {
            Ref instances = answer_entries(PyList_GET_ITEM(reservations.get(), i), "Instances",
                                           kDescribeInstances);
            for (Py_ssize_t j = 0; j < PyList_GET_SIZE(instances.get()); ++j) {
                Handle instance = PyList_GET_ITEM(instances.get(), j);
                instance_id(instance);
                instance_state(instance);
                require_status(PyList_Append(found.get(), instance.get()));
            }
        }
    }
    if (PyErr_Occurred()) throw_error_set();
    return found;
}

Ref instance_id(Handle instance) {
    return answer_text(instance, "InstanceId", kDescribeInstances);
}

Ref instance_state(Handle instance) {
    Ref state = member(instance, "State");
    if (!state || !PyDict_Check(state.get())) malformed(kDescribeInstances, "State", "an object");
    return answer_text(state, "Name", kDescribeInstances);
}

Ref public_ip(Handle instance) {
    return answer_text_or_none(instance, "PublicIpAddress", kDescribeInstances);
}

bool is_state(Handle instance, const char* state) {
    return PyUnicode_CompareWithASCIIString(instance_state(instance).get(), state) == 0;
}

Ref name_tag(Handle instance) {
    Ref tags = answer_entries(instance, "Tags", kDescribeInstances);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(tags.get()); ++i) {
        Handle tag = PyList_GET_ITEM(tags.get(), i);
        Ref key = member(tag, "Key");
        if (key && PyUnicode_Check(key.get()) && PyUnicode_CompareWithASCIIString(key.get(), "Name") == 0) {
            return answer_text(tag, "Value", kDescribeInstances);
        }
    }
    return Ref::none();
}

bool uses_group(Handle instance, Handle wanted) {
    Ref groups = answer_entries(instance, "SecurityGroups", kDescribeInstances);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(groups.get()); ++i) {
        Ref id = answer_text_or_none(PyList_GET_ITEM(groups.get(), i), "GroupId", kDescribeInstances);
        if (id.get() != Py_None && require_status(PyObject_RichCompareBool(id.get(), wanted.get(), Py_EQ))) {
            return true;
        }
    }
    return false;
}

Ref alive_instances(Handle client) {
    return find_instances(client, list_of({filter("instance-state-name", str_list(kAlive))}));
}

Ref tagged_instances(Handle client, Handle tag, std::initializer_list<const char*> states) {
    Ref filters = list_of({filter("tag:Name", list_of({tag})), filter("instance-state-name", str_list(states))});
    Ref found = find_instances(client, filters);
    // Only what truly carries the tag, whatever the service's filter let by.
    Ref kept = list_of({});
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(found.get()); ++i) {
        Handle instance = PyList_GET_ITEM(found.get(), i);
        if (require_status(PyObject_RichCompareBool(name_tag(instance).get(), tag.get(), Py_EQ))) {
            require_status(PyList_Append(kept.get(), instance.get()));
        }
    }
    return kept;
}

Ref untagged_instances(Handle client, const Settings& settings, Handle group_id) {
    Ref kept = list_of({});
    if (group_id.get() == Py_None) return kept;  // no group, so nothing launched into it
    Ref filters = list_of({filter("key-name", list_of({settings.key_name})),
                           filter("instance-state-name", str_list(kAlive))});
    Ref found = find_instances(client, filters);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(found.get()); ++i) {
        Handle instance = PyList_GET_ITEM(found.get(), i);
        if (name_tag(instance).get() == Py_None && uses_group(instance, group_id)) {
            require_status(PyList_Append(kept.get(), instance.get()));
        }
    }
    return kept;
}

Ref instances_of_ids(Handle client, Handle ids) {
    return find_instances(client, list_of({filter("instance-id", ids)}));
}

}  // namespace skyrig::cli
