// The key pair stage: create the key pair, or take a duplicate refusal to
// mean it exists; a new key pair's private key goes to "{KEY_NAME}.pem".
#include "module/process.h"
#include "provisioning/run.h"

namespace skyrig {

void CreateInstance::key_pair_stage() {
    except_client_error(
        [&] {
            print(text.creating_key_pair);
            Ref create_key_pair = attr(ec2, names.create_key_pair);
            return assigned(key_pair, try_call(create_key_pair, {},
                                               {{names.KeyName, global(names.KEY_NAME)}}));
        },
        [&](Handle error) {
            reraise_unless_code(error, text.duplicate_key_pair);
            print(text.skipped);
            print(concat(concat(text.key_pair_exists_head, global(names.KEY_NAME)),
                         text.exists_tail));
        });
    if (!key_pair) return;
    // A key pair whose private key was not saved is of no use to anyone, and
    // later runs would reuse it: take it back, then let the failure go on.
    undo_on_failure(
        [&] {
            print(text.ok);
            save_private_key();
        },
        [&] { call_method(key_pair, text.delete_method); });
    print(text.ok);
}

void CreateInstance::save_private_key() {
    print(concat(concat(text.saving_key_pair_head, global(names.KEY_NAME)),
                 text.saving_key_pair_tail));
    Ref path = private_key_path();
    Ref opened = call(process::builtin_open, {path, text.write_mode});
    with(opened, [&](Handle value) {
        file = Ref::borrow(value);
        // Owner-only before the first byte of the key, also when the file
        // already existed with a wider mode.
        call(attr(global(names.os), names.chmod), {path, text.owner_only_mode});
        Ref write = attr(file, names.write);
        call(write, {attr(key_pair, names.key_material)});
    });
    Ref final_path = private_key_path();
    call(attr(global(names.os), names.chmod), {final_path, text.owner_only_mode});
}

Ref CreateInstance::private_key_path(int line) {
    return concat(global(names.KEY_NAME, line), text.pem_suffix, line);
}

}  // namespace skyrig
