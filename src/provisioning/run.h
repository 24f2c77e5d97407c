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
    void refuse_shared_folder(Handle path, int line = __builtin_LINE());
    void keep_old_entry(Handle path, int line = __builtin_LINE());
    void check_in_place(Handle path, int line = __builtin_LINE());
    void take_back_key_pair() noexcept;
    void remove_new_key_file() noexcept;
    void remove_kept_link() noexcept;
    void report_unsaved_key_pair(Handle key_at) noexcept;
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

    // The name the key pair was requested under.
    Ref key_pair_name;
    // The private key's file while it is being written: its name, its
    // descriptor until that is closed, and its device and inode.
    Ref new_key_name;
    Ref new_key_descriptor;
    Ref new_key_device;
    Ref new_key_inode;
    // Set once the whole key is written and synced, and once it is renamed
    // onto the key file's name.
    bool key_written = false;
    bool key_renamed = false;
    // Set when the name turned out to hold another file after the rename.
    bool key_swapped = false;
    Ref key_file_path;
    // The numbered name the entry found at the key file's name is kept
    // under, and that entry's device and inode.
    Ref kept_name;
    Ref kept_device;
    Ref kept_inode;
};

}  // namespace skyrig
