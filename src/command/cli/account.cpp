/*
 * Looks up what an EC2 account holds by driving boto3 through the Python C API, and hands the
 * service's own dicts back as owned references. Settings::of takes the module's attributes,
 * ec2_client turns them and the credentials into a client, and the lookups send their describe
 * calls through that client. Key pairs, groups and tagged instances are filtered by the service
 * and then compared by name here, so a miss ends as None or an empty list. The instance queries
 * share find_instances, which does the paging.
 */
#include "command/cli/account.h"

#include "module/errors.h"

namespace skyrig::cli {

namespace {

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
        // The reader's error is taken out of the interpreter before stdout is put back; a failure
        // to restore is cleared, so the caller sees the reader's error.
        PendingError error = PendingError::take();
        const int restored = PyObject_SetAttrString(sys.get(), "stdout", saved.get());
        if (restored < 0) PyErr_Clear();
        error.raise();
    }
    set_attr(sys, "stdout", saved);
    return credentials;
}

}  // namespace

Settings Settings::of(Handle skyrig) {
    // The values fill the fields by position and all are Refs, so a changed order here or in the
    // struct would still compile and mix up the settings.
    return {attr(skyrig, "REGION_NAME"), attr(skyrig, "KEY_NAME"),
            attr(skyrig, "SECURITY_GROUP_NAME"), attr(skyrig, "INSTANCE_TAG"),
            attr(skyrig, "CREDENTIALS_FILE_PATH")};
}

Ref Settings::key_file() const {
    return concat(key_name, str(".pem"));
}

Ref ec2_client(Handle skyrig, const Settings& settings) {
    Ref credentials = read_credentials_quietly(skyrig);
    // Keys given here take precedence over those boto3 would find in the environment or a shared
    // profile.
    Ref session = call(attr(import("boto3"), "Session"), {},
                       {{"aws_access_key_id", attr(credentials, "aws_access_key_id")},
                        {"aws_secret_access_key", attr(credentials, "aws_secret_access_key")}});
    return call_method(session, "client", {str("ec2")}, {{"region_name", settings.region}});
}

namespace {

// The first entry of `entries` whose `key` equals `name`, or None: only what
// truly has the name, whatever the service's filter let by.
Ref first_named(Handle entries, const char* key, Handle name) {
    Ref all = list(entries);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(all.get()); ++i) {
        Handle entry = PyList_GET_ITEM(all.get(), i);
        if (require_status(PyObject_RichCompareBool(get(entry, key).get(), name.get(), Py_EQ))) {
            // The list only lends the entry, so the result takes a reference of its own to outlive
            // `all`.
            return Ref::borrow(entry);
        }
    }
    return Ref::none();
}

}  // namespace

Ref find_key_pair(Handle client, Handle name) {
    // Asking by filter gives an empty list for an unknown name, where the KeyNames parameter would
    // raise an error. The public key is included because the key file check compares against it.
    Ref found = call_method(client, "describe_key_pairs", {},
                            {{"Filters", list_of({filter("key-name", list_of({name}))})},
                             {"IncludePublicKey", Handle(Py_True)}});
    return first_named(item(found, "KeyPairs"), "KeyName", name);
}

Ref find_group(Handle client, Handle name) {
    Ref found = call_method(client, "describe_security_groups", {},
                            {{"Filters", list_of({filter("group-name", list_of({name}))})}});
    return first_named(item(found, "SecurityGroups"), "GroupName", name);
}

Ref find_instances(Handle client, Handle filters) {
    Ref pages = call_method(call_method(client, "get_paginator", {str("describe_instances")}),
                            "paginate", {}, {{"Filters", filters}});
    // Pages hold reservations and those hold instances; the result is one flat list. Two
    // reservations of 2 and 1 instances give 3 entries.
    Ref found = list_of({});
    Ref iterator = require(PyObject_GetIter(pages.get()));
    while (Ref page = Ref::steal(PyIter_Next(iterator.get()))) {
        Ref reservations = list(item(page, "Reservations"));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(reservations.get()); ++i) {
            Ref instances = list(item(PyList_GET_ITEM(reservations.get(), i), "Instances"));
            for (Py_ssize_t j = 0; j < PyList_GET_SIZE(instances.get()); ++j) {
                require_status(PyList_Append(found.get(), PyList_GET_ITEM(instances.get(), j)));
            }
        }
    }
    // PyIter_Next returns null both at the end and on an error; only the error indicator tells a
    // complete list from one broken off.
    if (PyErr_Occurred()) throw_error_set();
    return found;
}

Ref name_tag(Handle instance) {
    Ref tags = get(instance, "Tags");
    if (tags.get() == Py_None) return tags;
    Ref tag_list = list(tags);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(tag_list.get()); ++i) {
        Handle tag = PyList_GET_ITEM(tag_list.get(), i);
        Ref key = get(tag, "Key");
        if (PyUnicode_Check(key.get()) && PyUnicode_CompareWithASCIIString(key.get(), "Name") == 0) {
            // A Name tag with an empty value comes back as "", not None, so untagged_instances
            // does not count that instance as untagged.
            return get(tag, "Value");
        }
    }
    return Ref::none();
}

bool uses_group(Handle instance, const char* key, Handle wanted) {
    Ref groups = get(instance, "SecurityGroups");
    if (groups.get() == Py_None) return false;
    Ref group_list = list(groups);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(group_list.get()); ++i) {
        Ref value = get(PyList_GET_ITEM(group_list.get(), i), key);
        if (require_status(PyObject_RichCompareBool(value.get(), wanted.get(), Py_EQ))) return true;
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
        // An instance without a Name tag yields None here, which equals no string, so it is
        // dropped.
        if (require_status(PyObject_RichCompareBool(name_tag(instance).get(), tag.get(), Py_EQ))) {
            require_status(PyList_Append(kept.get(), instance.get()));
        }
    }
    return kept;
}

Ref untagged_instances(Handle client, const Settings& settings) {
    Ref filters = list_of({filter("key-name", list_of({settings.key_name})),
                           filter("instance-state-name", str_list(kAlive))});
    Ref found = find_instances(client, filters);
    Ref kept = list_of({});
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(found.get()); ++i) {
        Handle instance = PyList_GET_ITEM(found.get(), i);
        // The service's filter has already matched the key pair and the state; the missing tag and
        // the group are tested here.
        if (name_tag(instance).get() == Py_None &&
            uses_group(instance, "GroupName", settings.group_name)) {
            require_status(PyList_Append(kept.get(), instance.get()));
        }
    }
    return kept;
}

}  // namespace skyrig::cli
