// create_instance(credentials): one provisioning run.  The run's locals are
// members, and each stage is a member function in a file of its own.
#pragma once

#include "module/constants.h"
#include "module/entries.h"

namespace skyrig {

class CreateInstance : public Body {
public:
    using Body::Body;

    Ref run(Handle credentials);

private:
    void open_session(Handle credentials);
    void key_pair_stage();
    void save_private_key();
    void create_new_key_file(Handle path);
    void close_new_key_file();
    void discard_new_key_file() noexcept;
    void security_group_stage();
    void rule_stage(Handle announcement, Handle port, Handle exists_line);
    Ref instance_stage();

    Ref instance_filter(int line = __builtin_LINE());
    Ref tag_list(int line = __builtin_LINE());
    // "{KEY_NAME}.pem", from a fresh look-up of KEY_NAME.
    Ref private_key_path(int line = __builtin_LINE());
    // A fresh, unguessable name in the folder of `path`.
    Ref new_key_file_name(Handle path, int line = __builtin_LINE());

    Ref session;
    Ref ec2;
    Ref key_pair;
    Ref file;
    Ref security_group;
    Ref security_group_list;
    Ref instances;
    Py_ssize_t nbr = 0;
    Ref instance;

    // The private key's file while it is being written: its name, and its
    // descriptor until that is closed.
    Ref new_key_name;
    Ref new_key_descriptor;
};

}  // namespace skyrig
