// What status and destroy read from the account: the EC2 client for the
// settings in force, and the key pair, group and instances they name.
#pragma once

#include "module/operations.h"
#include "module/settings.h"

namespace skyrig::cli {

// The module settings in force, read once at a command's start, by the
// settings' own names.
struct Settings {
#define SKYRIG_FIELD(setting, ...) Ref setting;
    SKYRIG_SETTINGS(SKYRIG_FIELD)
#undef SKYRIG_FIELD

    static Settings of(Handle skyrig);
    // "{KEY_NAME}.pem", where a run saves the private key.
    Ref key_file() const;
    // "{KEY_NAME}.known_hosts" beside it, where skyrig ssh pins host keys.
    Ref known_hosts_file() const;
};

// The module's credentials reader's record (its progress lines kept off
// standard output), once its two values passed the form check; from then on
// standard error masks the secret.  Nothing is sent before.
Ref checked_credentials(Handle skyrig);
// The same check before a run, which reads the file again itself: a file the
// reader fails on is left for the run to fail on.
void check_credentials_of_the_run(Handle skyrig);

// An EC2 client with the checked credentials in the settings' region.
Ref ec2_client(Handle skyrig, const Settings& settings);

// Reading an answer.  What the parser made of the service's answer is taken
// as untrusted: a list or a text of another type is a ValueError naming the
// operation and the field; a missing list, or None, reads as empty.
Ref answer_entries(Handle mapping, const char* key, const char* operation);
Ref answer_text(Handle mapping, const char* key, const char* operation);
Ref answer_text_or_none(Handle mapping, const char* key, const char* operation);
// mapping[key] when mapping is a dict holding it, else None.
Ref member(Handle mapping, const char* key);

// The key pair's description, its public key included, or None.
Ref find_key_pair(Handle client, Handle name);
// The id of the region's default VPC, where a run makes its group, or None.
Ref default_vpc(Handle client);
// The default VPC, where a run makes its group, for status and destroy; None
// once it was told that the region has none.
Ref run_vpc(Handle client, const Settings& settings);
// The security group of that name in that VPC, or None.
Ref find_group(Handle client, Handle name, Handle vpc_id);
Ref group_id(Handle group);
// Every instance the filters match, over all pages, as dicts.
Ref find_instances(Handle client, Handle filters);

// Every instance that is not terminated.
Ref alive_instances(Handle client);
// Instances tagged Name={tag} in any of `states`.
Ref tagged_instances(Handle client, Handle tag, std::initializer_list<const char*> states);
// Instances not terminated, launched with the key pair into the group (an
// id, or None for no group), that carry no Name tag at all.
Ref untagged_instances(Handle client, const Settings& settings, Handle group_id);
// The instances of these ids, in any state; one gone from the listing is
// missing.
Ref instances_of_ids(Handle client, Handle ids);

// An instance's fields, checked.
Ref instance_id(Handle instance);
Ref instance_state(Handle instance);
Ref public_ip(Handle instance);
// The instance's Name tag, or None.
Ref name_tag(Handle instance);
// Whether one of the instance's groups has the id `group_id`.
bool uses_group(Handle instance, Handle group_id);
bool is_state(Handle instance, const char* state);

// The states an instance can leave by termination.
inline constexpr std::initializer_list<const char*> kAlive = {"pending", "running", "shutting-down",
                                                              "stopping", "stopped"};

}  // namespace skyrig::cli
