// The instance stage: reuse a pending or running instance carrying the tag,
// or launch and tag one; then wait until it runs.
#include "provisioning/run.h"

namespace skyrig {

Ref CreateInstance::instance_stage() {
    print(concat(concat(py_text.checking_instance_head, global(py_name.INSTANCE_TAG)),
                 py_text.checking_instance_tail));
    Ref filter = attr(attr(ec2, py_name.instances), py_name.filter);
    instances = call(filter, {}, {{py_name.Filters, instance_filter()}});
    // One listing serves both the count and the pick: an instance that
    // leaves the pending and running states in between cannot empty a second.
    Ref found = list(instances);
    nbr = PyList_GET_SIZE(found.get());
    if (nbr != 0) {
        print(py_text.yes);
        instance = item(found, py_int.zero);
    } else {
        print(py_text.no);
        print(py_text.creating_instance);
        Ref create_instances = attr(ec2, py_name.create_instances);
        instances = call(create_instances, {},
                         {{py_name.ImageId, global(py_name.IMAGE_ID)},
                          {py_name.InstanceType, py_text.t2_micro},
                          {py_name.MaxCount, py_int.one},
                          {py_name.MinCount, py_int.one},
                          {py_name.SecurityGroupIds, list_of({attr(security_group, py_name.id)})},
                          {py_name.KeyName, global(py_name.KEY_NAME)}});
        print(py_text.ok);
        instance = item(list(instances), py_int.zero);
        Ref create_tags = attr(instance, py_name.create_tags);
        call(create_tags, {}, {{py_name.Tags, tag_list()}});
    }
    if (equals(item(attr(instance, py_name.state), py_name.Name), py_text.pending)) {
        print(py_text.waiting_for_instance);
    }
    call_method(instance, py_name.wait_until_running);
    call_method(instance, py_name.load);
    return instance;
}

// [{"Name": "tag:Name", "Values": [INSTANCE_TAG]},
//  {"Name": "instance-state-name", "Values": ["pending", "running"]}]
Ref CreateInstance::instance_filter(int line) {
    Ref by_tag = dict_of({{py_name.Name, py_text.tag_name_filter},
                          {py_name.Values, list_of({global(py_name.INSTANCE_TAG, line)}, line)}},
                         line);
    Ref by_state = dict_of({{py_name.Name, py_text.instance_state_name_filter},
                            {py_name.Values, list_of({py_text.pending, py_text.running}, line)}},
                           line);
    return list_of({by_tag, by_state}, line);
}

// [{"Key": "Name", "Value": INSTANCE_TAG}]
Ref CreateInstance::tag_list(int line) {
    Ref tag = dict_of(
        {{py_name.Key, py_name.Name}, {py_name.Value, global(py_name.INSTANCE_TAG, line)}}, line);
    return list_of({tag}, line);
}

}  // namespace skyrig
