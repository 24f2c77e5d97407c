// The security group stage and the two inbound rule stages.
#include "provisioning/run.h"

namespace skyrig {

// Leaves security_group set on both paths, to the group just created or to an existing one of the
// same name; rule_stage reads it, so this stage has to come first.
void CreateInstance::security_group_stage() {
    except_client_error(
        [&] {
            print(py_text.creating_group);
            Ref create_security_group = attr(ec2, py_name.create_security_group);
            // The name is looked up through global() here and again in the handler, so creation
            // and lookup both follow the module's SECURITY_GROUP_NAME.
            if (!assigned(security_group,
                          try_call(create_security_group, {},
                                   {{py_name.GroupName, global(py_name.SECURITY_GROUP_NAME)},
                                    {py_name.Description, py_text.group_description}}))) {
                // False marks the call as failed; the "ok" line is then not printed.
                return false;
            }
            print(py_text.ok);
            return true;
        },
        [&](Handle error) {
            // Only the duplicate-group code goes on to the lookup below; with another code,
            // security_group is not replaced here.
            reraise_unless_code(error, py_text.duplicate_group);
            print(py_text.skipped);
            print(concat(concat(py_text.group_exists_head, global(py_name.SECURITY_GROUP_NAME)),
                         py_text.exists_tail));
            Ref filter = attr(attr(ec2, py_name.security_groups), py_name.filter);
            Ref group_names = list_of({global(py_name.SECURITY_GROUP_NAME)});
            security_group_list = call(filter, {}, {{py_name.GroupNames, group_names}});
            // The filter result is turned into a list so that it can be indexed, and element 0
            // becomes the group.
            security_group = item(list(security_group_list), py_int.zero);
        });
}

// Inbound TCP on `port` from anywhere, named by the group's own group_name.
void CreateInstance::rule_stage(Handle announcement, Handle port, Handle exists_line) {
    // A rule that already exists counts as done, so a repeated run passes through here.
    except_client_error(
        [&] {
            print(announcement);
            Ref authorize_ingress = attr(security_group, py_name.authorize_ingress);
            // Both ends of the range are the same port: 22 would open 22 to 22 only. The call's
            // result is tested, not kept.
            if (!try_call(authorize_ingress, {},
                          {{py_name.CidrIp, py_text.any_ipv4},
                           {py_name.FromPort, port},
                           {py_name.ToPort, port},
                           {py_name.GroupName, attr(security_group, py_name.group_name)},
                           {py_name.IpProtocol, py_text.tcp}})) {
                return false;
            }
            print(py_text.ok);
            return true;
        },
        [&](Handle error) {
            reraise_unless_code(error, py_text.duplicate_permission);
            print(py_text.skipped);
            print(exists_line);
        });
}

}  // namespace skyrig
