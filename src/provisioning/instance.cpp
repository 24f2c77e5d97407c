// The instance stage: reuse a pending or running instance carrying the tag,
// or launch and tag one; then wait until it runs.
#include "provisioning/run.h"

namespace skyrig {

Ref CreateInstance::instance_stage() {
    print(concat(concat(text.checking_instance_head, global(names.INSTANCE_TAG)),
                 text.checking_instance_tail));
    Ref filter = attr(attr(ec2, names.instances), names.filter);
    instances = call(filter, {}, {{names.Filters, instance_filter()}});
    // One listing serves both the count and the pick: an instance that
    // leaves the pending and running states in between cannot empty a second.
    Ref found = list(instances);
    nbr = PyList_GET_SIZE(found.get());
    if (nbr != 0) {
        print(text.yes);
        instance = item(found, numbers.zero);
    } else {
        print(text.no);
        print(text.creating_instance);
        Ref create_instances = attr(ec2, names.create_instances);
        instances = call(create_instances, {},
                         {{names.ImageId, global(names.IMAGE_ID)},
                          {names.InstanceType, text.t2_micro},
                          {names.MaxCount, numbers.one},
                          {names.MinCount, numbers.one},
                          {names.SecurityGroupIds, list_of({attr(security_group, names.id)})},
                          {names.KeyName, global(names.KEY_NAME)}});
        print(text.ok);
        instance = item(list(instances), numbers.zero);
        Ref create_tags = attr(instance, names.create_tags);
        call(create_tags, {}, {{names.Tags, tag_list()}});
    }
    if (equals(item(attr(instance, names.state), names.Name), text.pending)) {
        print(text.waiting_for_instance);
    }
    call_method(instance, names.wait_until_running);
    call_method(instance, names.load);
    return instance;
}

// [{"Name": "tag:Name", "Values": [INSTANCE_TAG]},
//  {"Name": "instance-state-name", "Values": ["pending", "running"]}]
Ref CreateInstance::instance_filter(int line) {
    Ref by_tag = dict_of({{names.Name, text.tag_name_filter},
                          {names.Values, list_of({global(names.INSTANCE_TAG, line)}, line)}},
                         line);
    Ref by_state = dict_of({{names.Name, text.instance_state_name_filter},
                            {names.Values, list_of({text.pending, text.running}, line)}},
                           line);
    return list_of({by_tag, by_state}, line);
}

// [{"Key": "Name", "Value": INSTANCE_TAG}]
Ref CreateInstance::tag_list(int line) {
    Ref tag =
        dict_of({{names.Key, names.Name}, {names.Value, global(names.INSTANCE_TAG, line)}}, line);
    return list_of({tag}, line);
}

}  // namespace skyrig
