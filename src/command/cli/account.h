// What status and destroy read from the account: the EC2 client for the
// settings in force, and the key pair, group and instances they name.
#pragma once

#include "command/cli/python.h"

namespace skyrig::cli {

// The module settings a command works with, read once at its start.
struct Settings {
    Ref region;
    Ref key_name;
    Ref group_name;
    Ref tag;
    Ref credentials_file;

    static Settings of(Handle skyrig);
    // "{KEY_NAME}.pem", where a run saves the private key.
    Ref key_file() const;
};

// An EC2 client from the module's credentials reader (its progress lines
// kept off standard output) in the settings' region.
Ref ec2_client(Handle skyrig, const Settings& settings);

// The key pair's description, its public key included, or None.
Ref find_key_pair(Handle client, Handle name);
// The first security group of that name, or None.
Ref find_group(Handle client, Handle name);
// Every instance the filters match, over all pages, as dicts.
Ref find_instances(Handle client, Handle filters);

// Every instance that is not terminated.
Ref alive_instances(Handle client);
// Instances tagged Name={tag} in any of `states`.
Ref tagged_instances(Handle client, Handle tag, std::initializer_list<const char*> states);
// Instances not terminated, launched with the key pair into the group, that
// carry no Name tag at all.
Ref untagged_instances(Handle client, const Settings& settings);

// The instance's Name tag, or None.
Ref name_tag(Handle instance);
// Whether one of the instance's groups has `key` ("GroupId", "GroupName")
// equal to `wanted`.
bool uses_group(Handle instance, const char* key, Handle wanted);

// The states an instance can leave by termination.
inline constexpr std::initializer_list<const char*> kAlive = {"pending", "running", "shutting-down",
                                                              "stopping", "stopped"};

}  // namespace skyrig::cli
