#include "command_line/key_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>

#include "command_line/account.h"
#include "command_line/text.h"
#include "command_line/views.h"
#include "module/errors.h"
#include "module/system.h"

namespace skyrig::cli {

namespace {

// Far above any key this command reads (a 16384-bit RSA key is about 12 KiB).
constexpr std::size_t kLargestKeyFile = 1 << 16;

// The name part of a new key file: ".skyrig-", 16 hex digits, ".tmp".
constexpr std::string_view kNewFilePrefix = ".skyrig-";
constexpr std::string_view kNewFileSuffix = ".tmp";
constexpr std::size_t kNewFileDigits = 16;

bool is_new_key_file_name(std::string_view name) {
    if (name.size() != kNewFilePrefix.size() + kNewFileDigits + kNewFileSuffix.size() ||
        part(name, 0, kNewFilePrefix.size()) != kNewFilePrefix ||
        part(name, name.size() - kNewFileSuffix.size()) != kNewFileSuffix) {
        return false;
    }
    std::string_view digits = part(name, kNewFilePrefix.size(), kNewFileDigits);
    return std::all_of(digits.begin(), digits.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    });
}

// "{base}.~N~", N a number from 1 up.
bool is_kept_name(std::string_view name, std::string_view base) {
    if (name.size() < base.size() + 4 || part(name, 0, base.size()) != base ||
        part(name, base.size(), 2) != ".~" || name.back() != '~') {
        return false;
    }
    std::string_view number = part(name, base.size() + 2, name.size() - base.size() - 3);
    return !number.empty() && number.front() != '0' &&
           std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A buffer of key material, cleared before its memory is given back, on
// every way out.
class KeyBuffer {
public:
    explicit KeyBuffer(std::size_t size) : bytes_(size, '\0') {}
    ~KeyBuffer() { secure_wipe(bytes_.data(), bytes_.size()); }
    KeyBuffer(const KeyBuffer&) = delete;
    KeyBuffer& operator=(const KeyBuffer&) = delete;
    char* data() noexcept { return bytes_.data(); }
    std::size_t size() const noexcept { return bytes_.size(); }

private:
    std::string bytes_;
};

// The whole content of the open file into `buffer`; its length, or more than
// kLargestKeyFile when it does not fit.
std::size_t read_all(int fd, KeyBuffer& buffer) {
    std::size_t filled = 0;
    while (filled < buffer.size()) {
        const ssize_t got = ::read(fd, buffer.data() + filled, buffer.size() - filled);
        if (got < 0 && errno == EINTR) {
            // Ctrl-C stops the command here as anywhere else.
            if (PyErr_CheckSignals() < 0) throw_error_set();
            continue;
        }
        if (got <= 0) break;
        filled += static_cast<std::size_t>(got);
    }
    return filled;
}

}  // namespace

std::optional<keys::PublicKey> key_file_public_key(Handle path, bool follow) {
    const std::string name = path_of(path);
    // Non-blocking, so that a FIFO put at the name cannot hang the command.
    const int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (follow ? 0 : O_NOFOLLOW);
    Descriptor fd(::open(name.c_str(), flags));
    if (fd.get() < 0) return std::nullopt;
    FileStatus status;
    if (file_status(integer(fd.get()), status) != 0 || !S_ISREG(status.mode) ||
        static_cast<std::size_t>(status.size) > kLargestKeyFile) {
        return std::nullopt;
    }
    KeyBuffer content(kLargestKeyFile + 1);
    const std::size_t filled = read_all(fd.get(), content);
    if (filled > kLargestKeyFile) return std::nullopt;
    return keys::public_key_of_private_key({content.data(), filled});
}

Ref account_public_key(Handle key_pair) {
    if (is_none(key_pair)) return Ref::none();
    return answer_text_or_none(key_pair, "PublicKey", "DescribeKeyPairs");
}

std::optional<bool> key_fits(const std::optional<keys::PublicKey>& file_key, Handle public_key) {
    if (!file_key || !is_text(public_key)) return std::nullopt;
    std::optional<keys::PublicKey> account = keys::parse_public_key(text_of(public_key));
    if (!account) return std::nullopt;
    return *file_key == *account;
}

std::optional<bool> key_file_fits(Handle client, Handle key_name, Handle key_file) {
    Ref public_key = account_public_key(find_key_pair(client, key_name));
    if (is_none(public_key)) return std::nullopt;
    return key_fits(key_file_public_key(key_file), public_key);
}

std::vector<LeftoverKeyFile> leftover_key_files(Handle key_file, Handle public_key) {
    Ref os_path = import("os.path");
    Ref folder = call_method(os_path, "dirname", {key_file});
    const std::string base = path_of(call_method(os_path, "basename", {key_file}));
    Ref names = try_call(attr(import("os"), "listdir"), {truth(folder) ? folder : str(".")}, {});
    if (!names) {
        clear_error_of({PyExc_OSError});
        return {};
    }
    call_method(names, "sort");
    std::vector<LeftoverKeyFile> found;
    for_each(names, [&](Handle name) {
        // Compared as the bytes of the name, which any name has.
        const std::string entry = path_of(name);
        const bool kept = is_kept_name(entry, base);
        if (!kept && !is_new_key_file_name(entry)) return;
        Ref path = call_method(os_path, "join", {folder, name});
        std::optional<keys::PublicKey> key = key_file_public_key(path, false);
        if (key) found.push_back({path, key_fits(key, public_key), kept});
    });
    return found;
}

Ref move_command(Handle from, Handle to) {
    Ref shlex = import("shlex");
    return format("mv %S %S", call_method(shlex, "quote", {from}).get(),
                  call_method(shlex, "quote", {to}).get());
}

void warn_unless_key_file_fits(Handle skyrig) {
    try {
        Settings settings = Settings::of(skyrig);
        Ref public_key =
            account_public_key(find_key_pair(ec2_client(skyrig, settings), settings.KEY_NAME));
        // Without the service's public key there is nothing to compare.
        if (is_none(public_key)) return;
        if (key_fits(key_file_public_key(settings.key_file()), public_key) == true) return;
        print_to_stderr(format("skyrig: warning: no key file here fits the key pair \"%S\" in %S, "
                               "so ssh will not get in with it",
                               settings.KEY_NAME.get(), settings.REGION_NAME.get()));
        print_to_stderr(str("skyrig: its private key is only where the run that created the key "
                            "pair saved it; or run `skyrig destroy`, then `skyrig` again for a "
                            "fresh key pair"));
    } catch (const PyErrorSet&) {
        PendingError error = PendingError::take();
        if (!is_instance(error.value(), PyExc_Exception)) error.raise();
        print_to_stderr(format("skyrig: warning: could not check that the key file fits the key "
                               "pair: %S: %S",
                               attr(attr(error.value(), "__class__"), "__name__").get(),
                               error.value().get()));
    }
}

// --- the reports of a key pair not deleted again ----------------------------

namespace {

// The reason a deletion failed, for one line: the service's error code, or
// the exception's type.
Ref reason_of(Handle error) {
    Ref code = error_code(error);
    return code ? code : attr(attr(error, "__class__"), "__name__");
}

// The hook while a run goes; `state` is the dict KeyPairReports::hold() made.
// A report is the module's when its object is one of the two texts it names
// the key pair with.
PyObject* hold_report(PyObject* state, PyObject* report) noexcept {
    const bool done = completes([&] {
        Ref object = attr(report, "object");
        const bool about_key_pair =
            is_text(object) && (equals(object, item(state, "no_key")) ||
                                truth(call_method(object, "startswith", {item(state, "key_in")})));
        if (about_key_pair) {
            append(item(state, "held"), list_of({object, attr(report, "exc_value")}));
        } else {
            call(item(state, "previous"), {report});
        }
    });
    if (!done) return nullptr;
    Py_RETURN_NONE;
}

PyMethodDef hold_report_method = {"skyrig_unraisablehook", hold_report, METH_O, nullptr};

void say_report(Handle state, Handle object, Handle error) {
    Ref name = item(state, "key_name");
    Ref reason = reason_of(error);
    if (equals(object, item(state, "no_key"))) {
        print_to_stderr(format("skyrig: the key pair \"%S\" could not be deleted again (%S), and "
                               "nobody has its private key: delete it with `skyrig destroy` or in "
                               "the EC2 console, else the next run reuses it and nobody can log "
                               "in to its instance",
                               name.get(), reason.get()));
        return;
    }
    Ref file = call_method(object, "removeprefix", {item(state, "key_in")});
    Ref key_file = concat(name, str(".pem"));
    if (equals(file, key_file)) {
        print_to_stderr(format("skyrig: the key pair \"%S\" could not be deleted again (%S); its "
                               "private key is in %S",
                               name.get(), reason.get(), file.get()));
        return;
    }
    print_to_stderr(format("skyrig: the key pair \"%S\" could not be deleted again (%S); its "
                           "private key is in %S: put it in place with: %S",
                           name.get(), reason.get(), file.get(),
                           move_command(file, key_file).get()));
}

}  // namespace

KeyPairReports::~KeyPairReports() {
    if (!previous_) return;
    // A failure on its way out stays what it is.
    std::optional<PendingError> failure;
    if (PyErr_Occurred()) failure = PendingError::take();
    if (!completes([&] { set_attr(import("sys"), "unraisablehook", previous_); })) PyErr_Clear();
    if (failure) failure->restore();
}

void KeyPairReports::hold(Handle key_name) {
    Ref sys = import("sys");
    Ref previous = attr(sys, "unraisablehook");
    Ref head = format("the key pair \"%S\"", key_name.get());
    hook_state_ = dict_of({{"key_name", key_name},
                           {"no_key", concat(head, str(", which has no saved private key"))},
                           {"key_in", concat(head, str(", whose private key is in "))},
                           {"held", list_of({})},
                           {"previous", previous}});
    Ref hook = require(PyCFunction_New(&hold_report_method, hook_state_.get()));
    set_attr(sys, "unraisablehook", hook);
    previous_ = std::move(previous);
}

bool KeyPairReports::any() const {
    return hook_state_ && length(item(hook_state_, "held")) != 0;
}

void KeyPairReports::say() const noexcept {
    if (!hook_state_) return;
    // The failure itself is already told: a line that cannot be made is left
    // out rather than replacing it.
    auto say_one = [&](Handle entry) {
        if (!completes([&] {
                say_report(hook_state_, item(entry, integer(0)), item(entry, integer(1)));
            })) {
            PyErr_Clear();
        }
    };
    if (!completes([&] { for_each(item(hook_state_, "held"), say_one); })) PyErr_Clear();
}

}  // namespace skyrig::cli
