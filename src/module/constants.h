// The module's constant objects: interned names, fixed texts and numbers.
// They are made once per process, before anything else uses them, and live
// for the rest of the process (the module loads into one interpreter only).
// Each table is named for the Python objects it holds, so that a body reads
// `attr(x, py_name.public_ip)` or `print(py_text.ok)` and a C++ string or
// number is never mistaken for one, nor a local `text` or `names` for a table.
#pragma once

#include "module/ref.h"
#include "module/settings.h"

namespace skyrig {

// Names that double as their own text (the settings' names come from
// SKYRIG_SETTINGS as well).
#define SKYRIG_NAMES(X)           \
    X(os)                         \
    X(boto3)                      \
    X(csv)                        \
    X(ClientError)                \
    X(Credentials)                \
    X(read_credentials_file)      \
    X(create_instance)            \
    X(main)                       \
    X(__test__)                   \
    X(__builtins__)               \
    X(__module__)                 \
    X(__qualname__)               \
    X(__init__)                   \
    X(open)                       \
    X(print)                      \
    X(__enter__)                  \
    X(__exit__)                   \
    X(reader)                     \
    X(delimiter)                  \
    X(self)                       \
    X(aws_access_key_id)          \
    X(aws_secret_access_key)      \
    X(Session)                    \
    X(resource)                   \
    X(region_name)                \
    X(create_key_pair)            \
    X(KeyName)                    \
    X(key_material)               \
    X(write)                      \
    X(fchmod)                     \
    X(fsync)                      \
    X(close)                      \
    X(unlink)                     \
    X(flush)                      \
    X(closefd)                    \
    X(create_security_group)      \
    X(GroupName)                  \
    X(Description)                \
    X(security_groups)            \
    X(filter)                     \
    X(GroupNames)                 \
    X(authorize_ingress)          \
    X(CidrIp)                     \
    X(FromPort)                   \
    X(ToPort)                     \
    X(IpProtocol)                 \
    X(group_name)                 \
    X(instances)                  \
    X(Filters)                    \
    X(Name)                       \
    X(Values)                     \
    X(create_instances)           \
    X(ImageId)                    \
    X(InstanceType)               \
    X(MaxCount)                   \
    X(MinCount)                   \
    X(SecurityGroupIds)           \
    X(id)                         \
    X(create_tags)                \
    X(Tags)                       \
    X(Key)                        \
    X(Value)                      \
    X(state)                      \
    X(wait_until_running)         \
    X(load)                       \
    X(classic_address)            \
    X(public_ip)                  \
    X(response)                   \
    X(Error)                      \
    X(Code)                       \
    X(replace)                    \
    X(stat)                       \
    X(lstat)                      \
    X(fstat)                      \
    X(link)                       \
    X(follow_symlinks)            \
    X(st_mode)                    \
    X(st_dev)                     \
    X(st_ino)                     \
    X(co_argcount)                \
    X(co_posonlyargcount)         \
    X(co_varnames)                \
    X(co_nlocals)                 \
    X(co_flags)                   \
    X(co_qualname)

// Fixed texts: names that are no identifiers, values, progress lines.
#define SKYRIG_TEXTS(X)                                                \
    X(module_name, "skyrig")                                           \
    X(empty, "")                                                       \
    X(botocore_exceptions, "botocore.exceptions")                      \
    X(delete_method, "delete")                                         \
    X(equals_sign, "=")                                                \
    X(write_mode, "w")                                                 \
    X(ec2, "ec2")                                                      \
    X(pem_suffix, ".pem")                                              \
    X(current_folder, ".")                                             \
    X(group_description, "For tutorial, NORV class")                   \
    X(any_ipv4, "0.0.0.0/0")                                           \
    X(tcp, "tcp")                                                      \
    X(tag_name_filter, "tag:Name")                                     \
    X(instance_state_name_filter, "instance-state-name")               \
    X(pending, "pending")                                              \
    X(running, "running")                                              \
    X(t2_micro, "t2.micro")                                            \
    X(duplicate_key_pair, "InvalidKeyPair.Duplicate")                  \
    X(duplicate_group, "InvalidGroup.Duplicate")                       \
    X(duplicate_permission, "InvalidPermission.Duplicate")             \
    X(ok, "=> OK")                                                     \
    X(skipped, "=> Skipped")                                           \
    X(yes, "=> Yes")                                                   \
    X(no, "=> No")                                                     \
    X(getting_credentials, "* Getting credentials from file...")       \
    X(creating_key_pair, "* Creating key pair...")                     \
    X(saving_key_pair_head, "* Saving key pair to file \"")            \
    X(saving_key_pair_tail, "\".pem...")                               \
    X(key_pair_exists_head, "\tKey pair with name \"")                 \
    X(exists_tail, "\" already exists!")                               \
    X(creating_group, "* Creating security group...")                  \
    X(group_exists_head, "\tSecurity Group with group name \"")        \
    X(creating_ssh_rule, "* Creating ssh rule for security group...")  \
    X(ssh_rule_exists, "\tssh access rule already exists!")            \
    X(creating_tcp_rule, "* Creating tcp rule for security group...")  \
    X(tcp_rule_exists, "\ttcp app access rule already exists!")        \
    X(checking_instance_head, "* Checking if instance with tag \"")    \
    X(checking_instance_tail, "\" already exists...")                  \
    X(creating_instance, "* Creating instance...")                     \
    X(waiting_for_instance, "* Waiting for instance until running...") \
    X(public_ip_head, "=> Instance is running with public ip adress: ")

// Fixed numbers.
#define SKYRIG_NUMBERS(X)                                                   \
    X(zero, 0)                                                              \
    X(one, 1)                                                               \
    X(ssh_port, 22)                                                         \
    X(tcp_app_port, 8080)                                                   \
    X(owner_only_mode, 0600)                                                \
    X(new_file_flags, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC)

// Each field is a raw pointer that owns one reference. The field's spelling is also its text:
// X(os) becomes the field `os` here and the interned str "os" in constants.cpp, so renaming an
// entry changes the name Python is asked for. An id listed twice, or both here and among the
// settings, would declare one member twice and not compile. With no destructor, the struct is
// copied by plain assignment without touching a reference count, and nothing is released at
// process exit.
struct PyNames {
#define SKYRIG_FIELD(id) PyObject* id;
// A setting carries five arguments (id, option, metavar, value, help), and the ellipsis swallows
// the four a field has no use for. py_name.CREDENTIALS_FILE_PATH, which read_credentials_file()
// looks up, comes from this list and not from SKYRIG_NAMES.
#define SKYRIG_SETTING_FIELD(id, ...) PyObject* id;
    SKYRIG_NAMES(SKYRIG_FIELD)
    SKYRIG_SETTINGS(SKYRIG_SETTING_FIELD)
#undef SKYRIG_FIELD
#undef SKYRIG_SETTING_FIELD
};

// The settings' default values, by the settings' names.
struct PyDefaults {
// The same id reaches two objects: py_name.CREDENTIALS_FILE_PATH is the setting's name and
// py_default.CREDENTIALS_FILE_PATH its default. Defaults are made with interned(), so even one
// that reads as a number is a str.
#define SKYRIG_FIELD(id, ...) PyObject* id;
    SKYRIG_SETTINGS(SKYRIG_FIELD)
#undef SKYRIG_FIELD
};

// Id and text are given separately, which admits texts that cannot be member names, such as ".pem"
// or the C++ keyword `delete`, held as delete_method. A _head and its _tail enclose a variable
// part and bring the quotes with them: around demo, saving_key_pair_head and saving_key_pair_tail
// give `* Saving key pair to file "demo".pem...`.
struct PyTexts {
// The text is dropped here and interned by build() in constants.cpp. Both expand the same list, so
// a new entry gets its field, its object and its clean-up from one added line.
#define SKYRIG_FIELD(id, value) PyObject* id;
    SKYRIG_TEXTS(SKYRIG_FIELD)
#undef SKYRIG_FIELD
};

// Python ints made through PyLong_FromLong, so a value must fit a C long. owner_only_mode is
// octal: 0600 is 6 * 64 = 384 to Python, read and write for the owner alone. In new_file_flags,
// O_CREAT with O_EXCL makes an open fail if the path already exists.
struct PyInts {
// As `value` is discarded, including this header does not require the O_ flags to be defined;
// constants.cpp, which evaluates them, includes <fcntl.h> itself.
#define SKYRIG_FIELD(id, value) PyObject* id;
    SKYRIG_NUMBERS(SKYRIG_FIELD)
#undef SKYRIG_FIELD
};

// All four tables hold NULL until make_constants() succeeds, and still do after a failed attempt,
// so it must run before any field is used. The tables keep their references for good: code reading
// a field only borrows it, and must take a reference of its own before giving one away. Since
// names are interned, a str can first be compared with a field by address, as CredentialsInit does
// with keywords.
extern PyNames py_name;
extern PyTexts py_text;
extern PyInts py_int;
extern PyDefaults py_default;

// Makes every constant on the first call; later calls do nothing.
void make_constants();

}  // namespace skyrig
