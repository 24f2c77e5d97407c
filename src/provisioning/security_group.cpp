// The security group stage and the two inbound rule stages.
#include "provisioning/run.h"

namespace skyrig {

void CreateInstance::security_group_stage() {
    except_client_error(
        [&] {
            print(text.creating_group);
            Ref create_security_group = attr(ec2, names.create_security_group);
            if (!assigned(security_group,
                          try_call(create_security_group, {},
                                   {{names.GroupName, global(names.SECURITY_GROUP_NAME)},
                                    {names.Description, text.group_description}}))) {
                return false;
            }
            print(text.ok);
            return true;
        },
        [&](Handle error) {
            reraise_unless_code(error, text.duplicate_group);
            print(text.skipped);
            print(concat(concat(text.group_exists_head, global(names.SECURITY_GROUP_NAME)),
                         text.exists_tail));
            Ref filter = attr(attr(ec2, names.security_groups), names.filter);
            Ref group_names = list_of({global(names.SECURITY_GROUP_NAME)});
            security_group_list = call(filter, {}, {{names.GroupNames, group_names}});
            security_group = item(list(security_group_list), numbers.zero);
        });
}

// Inbound TCP on `port` from anywhere, named by the group's own group_name.
void CreateInstance::rule_stage(Handle announcement, Handle port, Handle exists_line) {
    except_client_error(
        [&] {
            print(announcement);
            Ref authorize_ingress = attr(security_group, names.authorize_ingress);
            if (!try_call(authorize_ingress, {},
                          {{names.CidrIp, text.any_ipv4},
                           {names.FromPort, port},
                           {names.ToPort, port},
                           {names.GroupName, attr(security_group, names.group_name)},
                           {names.IpProtocol, text.tcp}})) {
                return false;
            }
            print(text.ok);
            return true;
        },
        [&](Handle error) {
            reraise_unless_code(error, text.duplicate_permission);
            print(text.skipped);
            print(exists_line);
        });
}

}  // namespace skyrig
