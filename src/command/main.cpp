// main(): read the credentials, provision, print the instance's public IP.
#include "module/constants.h"
#include "module/entries.h"

namespace skyrig {

namespace {

// Looks up both steps by name through global() when run() is executed and hands the first one's
// result to the second, keeping both as members under the names the entry below lists.
class Main : public Body {
public:
    using Body::Body;

    Ref run() {
        user_credentials = call(global(py_name.read_credentials_file));
        new_instance = call(global(py_name.create_instance), {user_credentials});
        // Read once creation has returned, since the address belongs to the instance object it
        // gives back.
        Ref public_ip = attr(attr(new_instance, py_name.classic_address), py_name.public_ip);
        print(concat(py_text.public_ip_head, public_ip));
        return Ref::none();
    }

private:
    Ref user_credentials;
    Ref new_instance;
};

}  // namespace

constexpr Entry entries::main = {
    SKYRIG_ENTRY_NAMES("", "main"),
    Convention::no_arguments,
    nullptr,
    {},
    {"user_credentials", "new_instance"},
    __LINE__,
    enter_no_arguments<Main>,
};

}  // namespace skyrig
