/*
 * Runs the provisioning stages in a fixed order on one object, whose members carry results onward:
 * open_session sets ec2, which the key pair and instance stages call. An exception leaving one
 * stage skips the rest.
 */
#include "provisioning/run.h"

namespace skyrig {

Ref CreateInstance::run(Handle credentials) {
    open_session(credentials);
    key_pair_stage();
    // From here on a failure leaves the key pair in place, since its take-back covers only saving
    // the key; a later run then meets the duplicate refusal and goes on.
    security_group_stage();
    rule_stage(py_text.creating_ssh_rule, py_int.ssh_port, py_text.ssh_rule_exists);
    rule_stage(py_text.creating_tcp_rule, py_int.tcp_app_port, py_text.tcp_rule_exists);
    return instance_stage();
}

// A session from the two keys alone, and the EC2 resource in REGION_NAME.
// Nothing is printed here.
void CreateInstance::open_session(Handle credentials) {
    Ref session_class = attr(global(py_name.boto3), py_name.Session);
    Ref access_key_id = attr(credentials, py_name.aws_access_key_id);
    Ref secret_access_key = attr(credentials, py_name.aws_secret_access_key);
    session = call(session_class, {},
                   {{py_name.aws_access_key_id, access_key_id},
                    {py_name.aws_secret_access_key, secret_access_key}});
    Ref resource = attr(session, py_name.resource);
    // The region goes to the resource, not the session, so REGION_NAME is looked up only after the
    // session is made.
    ec2 = call(resource, {py_text.ec2}, {{py_name.region_name, global(py_name.REGION_NAME)}});
}

// The convention and the enter function must agree on a single argument.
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
