#include "provisioning/run.h"

namespace skyrig {

Ref CreateInstance::run(Handle credentials) {
    open_session(credentials);
    key_pair_stage();
    security_group_stage();
    rule_stage(text.creating_ssh_rule, numbers.ssh_port, text.ssh_rule_exists);
    rule_stage(text.creating_tcp_rule, numbers.tcp_app_port, text.tcp_rule_exists);
    return instance_stage();
}

// A session from the two keys alone, and the EC2 resource in REGION_NAME.
// Nothing is printed here.
void CreateInstance::open_session(Handle credentials) {
    Ref session_class = attr(global(names.boto3), names.Session);
    Ref access_key_id = attr(credentials, names.aws_access_key_id);
    Ref secret_access_key = attr(credentials, names.aws_secret_access_key);
    session = call(session_class, {},
                   {{names.aws_access_key_id, access_key_id},
                    {names.aws_secret_access_key, secret_access_key}});
    Ref resource = attr(session, names.resource);
    ec2 = call(resource, {text.ec2}, {{names.region_name, global(names.REGION_NAME)}});
}

constexpr Entry entries::create_instance = {
    SKYRIG_ENTRY_NAMES("", "create_instance"),
    Convention::one_argument,
    nullptr,
    {"credentials"},
    {"session", "ec2", "key_pair", "file", "security_group", "security_group_list", "instances",
     "nbr", "instance", "x"},
    __LINE__,
    enter_one_argument<CreateInstance>,
};

}  // namespace skyrig
