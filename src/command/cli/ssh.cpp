// skyrig ssh and skyrig ssh-config: log in to the tagged instance with the
// key file, as its login name, its host key checked against the one the
// instance printed on its console.  The checks and files live in plain C++
// (host_keys, login_name, ssh_words, private_file); this file asks the
// account and the interpreter.
#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "command/cli/account.h"
#include "command/cli/command.h"
#include "command/cli/host_keys.h"
#include "command/cli/key_fit.h"
#include "command/cli/login_name.h"
#include "command/cli/private_file.h"
#include "command/cli/ssh_words.h"
#include "module/errors.h"

namespace skyrig::cli {

namespace {

// How often the console output is asked again while it holds no host keys.
constexpr double kPollSeconds = 10.0;

std::string text_of(Handle value) {
    Py_ssize_t size = 0;
    // The bytes belong to the str object, so they are copied out, with the size so that an
    // embedded NUL survives. A str that has no UTF-8 form, such as one with a lone surrogate,
    // raises here.
    const char* data = PyUnicode_AsUTF8AndSize(value.get(), &size);
    if (data == nullptr) throw_error_set();
    return std::string(data, static_cast<std::size_t>(size));
}

Ref str_of(const std::string& text) {
    return require(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

// A str field of a describe answer, or "" when it is missing or not a str.
std::string field(Handle entry, const char* key) {
    Ref value = get(entry, key);
    return PyUnicode_Check(value.get()) ? text_of(value) : std::string();
}

[[noreturn]] void raise_os_error(int error, const std::string& path) {
    // PyErr_SetFromErrnoWithFilename reads the global errno, which other calls may have changed
    // since the failure, so the saved code is put back first. Python picks the matching subclass
    // of OSError from it.
    errno = error;
    PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
    throw_error_set();
}

// What the command line asked for.
struct Request {
    Ref user;  // None: from the image
    bool accept_new = false;
    // In seconds; with 0 the console is still asked once.
    double wait = 0;
};

bool is_instance_id(const std::string& id) {
    // At least one lower-case hex digit must follow the prefix: "i-0abc" passes, while "i-" and
    // "i-0ABC" do not.
    if (id.size() < 3 || id.compare(0, 2, "i-") != 0) return false;
    for (std::size_t i = 2; i < id.size(); ++i) {
        const char c = id[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

bool is_ip_address(const std::string& address) {
    // Sixteen bytes hold the larger of the two results, an IPv6 address. The parsed bytes are not
    // used; only whether parsing succeeded counts.
    unsigned char buffer[16];
    return inet_pton(AF_INET, address.c_str(), buffer) == 1 ||
           inet_pton(AF_INET6, address.c_str(), buffer) == 1;
}

// A word that goes into a config line or a destination as it stands: no
// blank, quote or control character, and not taken for an option.
bool is_plain_word(const std::string& word) {
    if (word.empty() || word[0] == '-') return false;
    for (char c : word) {
        // Without the cast, bytes of 0x80 and above would be negative where char is signed and
        // would be refused as control characters. With it, UTF-8 names pass.
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7f || c == '"' || c == '\'' || c == '\\') return false;
    }
    return true;
}

// --- 1. the instance -------------------------------------------------------

Ref first_or_none(Handle instances) {
    // These macros check neither type nor index, so the argument must be a real list, and the size
    // is tested before the first item is touched.
    return PyList_GET_SIZE(instances.get()) == 0 ? Ref::none()
                                                 : Ref::borrow(PyList_GET_ITEM(instances.get(), 0));
}

Ref instance_by_id(Handle client, Handle id) {
    Ref filters = list_of({dict_of({{"Name", str("instance-id")}, {"Values", list_of({id})}})});
    return first_or_none(find_instances(client, filters));
}

void say_none_found(Handle client, const Settings& settings) {
    // Looked up only to explain the failure: with a stopped instance the message gains a part such
    // as " (i-0abc is stopped)", otherwise that part is empty.
    Ref stopped = first_or_none(tagged_instances(client, settings.tag, {"stopping", "stopped"}));
    Ref why = stopped.get() == Py_None
                  ? str("")
                  : format(" (%S is %S)", item(stopped, "InstanceId").get(),
                           item(item(stopped, "State"), "Name").get());
    print_error(format("no pending or running instance is tagged Name=%S in region %S%S",
                       settings.tag.get(), settings.region.get(), why.get()),
                str("run skyrig to make one, then skyrig ssh again"));
}

// The instance a run would reuse, running, or None after its error was told.
Ref running_instance(Handle client, const Settings& settings) {
    Ref instance = first_or_none(tagged_instances(client, settings.tag, {"pending", "running"}));
    if (instance.get() == Py_None) {
        say_none_found(client, settings);
        return instance;
    }
    Ref id = item(instance, "InstanceId");
    // A pending instance is waited for, because the later steps need its public address and its
    // console output. A running one is returned as first described.
    if (PyUnicode_CompareWithASCIIString(item(item(instance, "State"), "Name").get(), "pending") == 0) {
        complain(format("* Waiting for instance %S until running...", id.get()));
        Ref waiter = call_method(client, "get_waiter", {str("instance_running")});
        call_method(waiter, "wait", {}, {{"InstanceIds", list_of({id})}});
        // The description from before the wait still says pending and may lack the public address,
        // so the instance is read again. The id is used rather than the tag, so the answer is
        // about the same instance that was waited for.
        instance = instance_by_id(client, id);
        if (instance.get() == Py_None) {
            print_error(format("instance %S is gone", id.get()),
                        str("run skyrig to make one, then skyrig ssh again"));
        }
    }
    return instance;
}

// --- 2. the key file -------------------------------------------------------

bool key_file_is_usable(Handle client, const Settings& settings) {
    // The local checks on the file come first and the comparison with the account's key pair comes
    // last, so a missing or badly owned file costs no request. Each refusal prints its own remedy
    // and returns false, while unexpected system errors are raised.
    Ref key_file = settings.key_file();
    const std::string path = text_of(key_file);
    struct stat info {};
    // stat follows symbolic links, so the type, owner and mode tested below are those of the file
    // a link points to.
    if (::stat(path.c_str(), &info) != 0) {
        // Only a missing file gets the advice below. Other failures, such as a folder that may not
        // be searched, are raised with their own error.
        if (errno != ENOENT) raise_os_error(errno, path);
        print_error(format("there is no key file %S in this folder", key_file.get()),
                    format("the private key of key pair \"%S\" is only where the run that "
                           "created it saved it: run skyrig ssh in that folder, or remove the "
                           "setup (skyrig destroy) and run skyrig again for a new key pair",
                           settings.key_name.get()));
        return false;
    }
    if (!S_ISREG(info.st_mode)) {
        print_error(format("the key file %S is not a regular file", key_file.get()),
                    format("put the private key of key pair \"%S\" there", settings.key_name.get()));
        return false;
    }
    if (info.st_uid != ::geteuid()) {
        print_error(format("the key file %S belongs to another user (uid %lu)", key_file.get(),
                           static_cast<unsigned long>(info.st_uid)),
                    format("ssh uses only a key of your own: copy it to a file of yours, mode "
                           "0600, named %S",
                           key_file.get()));
        return false;
    }
    // The mask covers all group and other bits: 0640 leaves 040 and is refused, 0600 leaves 0 and
    // passes.
    if ((info.st_mode & 077) != 0) {
        char mode[8];
        // The mask keeps at most four octal digits, so the text, such as "0640", fits the buffer
        // with its end mark.
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
        print_error(format("the key file %S may be read by others (mode %s), and ssh refuses "
                           "such a key",
                           key_file.get(), mode),
                    format("make it yours alone: chmod 600 %S", key_file.get()));
        return false;
    }
    // The answer has three states, and only a definite "no" is refused. An empty optional differs
    // from one holding false, so a comparison that gave no answer lets the key through for ssh to
    // try.
    if (key_file_fits(client, settings.key_name, key_file) == std::optional<bool>(false)) {
        print_error(format("the key file %S does not fit key pair \"%S\" in region %S: it holds "
                           "another key",
                           key_file.get(), settings.key_name.get(), settings.region.get()),
                    format("put the file of key pair \"%S\" there (the one the run that created "
                           "it saved)",
                           settings.key_name.get()));
        return false;
    }
    return true;
}

// --- 3. the login name -----------------------------------------------------

bool is_unknown_image(Handle error) {
    Ref client_error = attr(import("botocore.exceptions"), "ClientError");
    if (!PyErr_GivenExceptionMatches(error.get(), client_error.get())) return false;
    Ref response = attr(error, "response");
    // Each level is checked for being a dict before it is read, so an error of an unexpected shape
    // counts as "not this one" and gets raised again by describe_image.
    Ref details = PyDict_Check(response.get()) ? get(response, "Error") : Ref::none();
    Ref code = PyDict_Check(details.get()) ? get(details, "Code") : Ref::none();
    // The direction -1 asks for a match at the start, so "InvalidAMIID.NotFound" matches and
    // "UnauthorizedOperation" does not.
    return PyUnicode_Check(code.get()) &&
           PyUnicode_Tailmatch(code.get(), str("InvalidAMIID.").get(), 0, PY_SSIZE_T_MAX, -1) == 1;
}

// The image's description, or None when the service no longer has it.
Ref describe_image(Handle client, Handle image_id) {
    Ref found;
    try {
        found = call_method(client, "describe_images", {}, {{"ImageIds", list_of({image_id})}});
    } catch (const PyErrorSet&) {
        // The error is taken out of the interpreter before it is examined, because the examination
        // itself imports modules and reads attributes. An error of another kind is raised again.
        PendingError error = PendingError::take();
        if (!is_unknown_image(error.value())) error.raise();
        return Ref::none();
    }
    return first_or_none(list(item(found, "Images")));
}

std::string login_name(Handle client, Handle instance) {
    Ref image_id = get(instance, "ImageId");
    // An instance without a usable image id and one whose image is gone both end up with None, and
    // so with the default name and the note below.
    Ref image = PyUnicode_Check(image_id.get()) ? describe_image(client, image_id) : Ref::none();
    if (image.get() != Py_None) {
        const std::string name = field(image, "Name");
        const std::string description = field(image, "Description");
        const std::string platform = field(image, "PlatformDetails");
        const std::string owner = field(image, "ImageOwnerAlias");
        // A null result means that the four texts did not settle the name, and control falls
        // through to the default.
        if (const char* user = login_name_for({name, description, platform, owner})) return user;
    }
    complain(format("skyrig: note: the login name of image %S is not known here; trying %s "
                    "(pass --user NAME for another)",
                    image_id.get(), kDefaultLoginName));
    return kDefaultLoginName;
}

// --- 4. the host keys ------------------------------------------------------

std::vector<HostKey> console_keys(Handle client, Handle id) {
    Ref answer = call_method(client, "get_console_output", {}, {{"InstanceId", id}});
    Ref output = get(answer, "Output");
    // An answer without console text is treated like one without keys, so the caller's loop simply
    // asks again.
    if (!PyUnicode_Check(output.get())) return {};
    return console_host_keys(text_of(output));
}

double monotonic(Handle time) {
    const double now = PyFloat_AsDouble(call_method(time, "monotonic").get());
    // As a float, -1.0 could be a real value, so the pending error decides.
    if (now == -1.0 && PyErr_Occurred()) throw_error_set();
    return now;
}

// The keys the console shows, asked every kPollSeconds until `wait` seconds
// have passed; none when they did not appear.
std::vector<HostKey> await_console_keys(Handle client, Handle id, double wait) {
    Ref time = import("time");
    // A monotonic clock is used so that setting the system time during the wait neither shortens
    // nor lengthens it.
    const double deadline = monotonic(time) + wait;
    for (;;) {
        std::vector<HostKey> keys = console_keys(client, id);
        // Measured after the request, so its duration counts against the wait, and a wait of 0
        // returns after one request whatever it found.
        const double left = deadline - monotonic(time);
        if (!keys.empty() || left <= 0) return keys;
        complain(format("* Waiting for the host keys in the console output of %S (%d s left)...",
                        id.get(), static_cast<int>(std::ceil(left))));
        // The last pause is cut to what is left. Leaving out the time of the requests, a wait of
        // 25 s pauses 10, 10 and 5 s, so the console is asked at 0, 10, 20 and 25 s.
        Ref pause = require(PyFloat_FromDouble(left < kPollSeconds ? left : kPollSeconds));
        call_method(time, "sleep", {pause});
    }
}

// The known-hosts file holds the instance's keys afterwards, or accept-new
// will put them there; false after the error was told.
bool pin_host_keys(Handle client, const Settings& settings, const std::string& id,
                   const Request& request) {
    const std::string path = text_of(concat(settings.key_name, str(".known_hosts")));
    // Read even with accept-new, so an unreadable file is raised here rather than met later by
    // ssh.
    FileText known = read_file(path);
    if (known.error != 0) raise_os_error(known.error, path);
    // Keys once pinned are used as they are: a host key that changes later
    // is for ssh to catch, not for the console to overrule.
    if (pins_host(known.text, id) || request.accept_new) return true;
    Ref id_text = str_of(id);
    std::vector<HostKey> keys = await_console_keys(client, id_text, request.wait);
    if (keys.empty()) {
        print_error(format("the host keys of instance %S have not appeared in its console output "
                           "yet",
                           id_text.get()),
                    str("the console fills in some minutes after the first boot: run again later "
                        "(or with a longer --wait), or pass --accept-new to trust the key the "
                        "instance shows at the first login"));
        return false;
    }
    // The new text is built from the one read above plus the keys, and the file is replaced with
    // it as a whole. A result other than 0 is an errno value.
    if (const int error = replace_file(path, with_host_keys(known.text, id, keys))) {
        raise_os_error(error, path);
    }
    return true;
}

// --- steps 1 to 4 ----------------------------------------------------------

bool wait_is_valid(double wait) {
    // A Python float may be infinite or NaN. With either one, the loop in await_console_keys would
    // never see its deadline pass while no keys appear.
    return std::isfinite(wait) && wait >= 0;
}

std::optional<Request> request_of(Handle args) {
    Request request;
    request.user = option(args, "user");
    // An absent option becomes None, so later code has just one value to test for "not given".
    if (!request.user) request.user = Ref::none();
    Ref accept_new = option(args, "accept_new");
    request.accept_new = accept_new && truth(accept_new);
    Ref wait = option(args, "wait");
    request.wait = PyFloat_AsDouble(wait.get());
    // A user may really pass -1. That sets no Python error, so it goes on to the range check below
    // and gets the ordinary message.
    if (request.wait == -1.0 && PyErr_Occurred()) throw_error_set();
    if (!wait_is_valid(request.wait)) {
        print_error(format("--wait takes a number of seconds, 0 or more, not %R", wait.get()));
        return std::nullopt;
    }
    // Checked before the service is asked for anything, since the name later becomes part of ssh's
    // arguments or of a config line.
    if (request.user.get() != Py_None && !is_plain_word(text_of(request.user))) {
        print_error(format("--user takes a login name, not %R", request.user.get()),
                    str("a login name has no blank, quote or control character and does not start "
                        "with -"));
        return std::nullopt;
    }
    return request;
}

bool refuse(Handle what, Handle hint) {
    // Returns false so that a check can tell its error and fail in one return statement.
    print_error(what, hint);
    return false;
}

// The instance's id and address, checked: they go into argument words and
// config lines.
bool take_instance(Handle instance, Login& login) {
    Ref id = get(instance, "InstanceId");
    // A value that is no str becomes "", which the check below refuses, so a malformed answer
    // takes the same path as a malformed id. The address is handled in the same way further down.
    login.instance_id = PyUnicode_Check(id.get()) ? text_of(id) : std::string();
    if (!is_instance_id(login.instance_id)) {
        return refuse(format("the service named the instance %R, which is no instance id", id.get()),
                      str("run again with --debug for the full traceback"));
    }
    Ref address = get(instance, "PublicIpAddress");
    // A missing address is an ordinary state of an instance and gets advice on subnets, unlike a
    // malformed one, which is reported as a strange answer of the service.
    if (address.get() == Py_None) {
        return refuse(format("instance %S has no public IP address", id.get()),
                      str("ssh needs one: launch it in a subnet that gives public addresses, or "
                          "give it an Elastic IP address"));
    }
    login.address = PyUnicode_Check(address.get()) ? text_of(address) : std::string();
    if (!is_ip_address(login.address)) {
        return refuse(format("the service gave instance %S the public address %R, which is no IP "
                             "address",
                             id.get(), address.get()),
                      str("run again with --debug for the full traceback"));
    }
    return true;
}

bool take_paths(const Settings& settings, Login& login) {
    // Made absolute because a printed command or config block may be used from another folder than
    // this one.
    login.key_file = absolute_path(text_of(settings.key_file()));
    login.known_hosts = absolute_path(text_of(concat(settings.key_name, str(".known_hosts"))));
    if (login.key_file.empty() || login.known_hosts.empty()) {
        raise_os_error(errno, ".");
    }
    // Tested before the host keys are pinned, so a folder whose name ssh cannot take is reported
    // before any waiting or writing.
    if (!ssh_can_name(login.key_file) || !ssh_can_name(login.known_hosts)) {
        return refuse(format("ssh cannot be given the path %R exactly (it holds a %%, a \"${\", "
                             "a line break or another control character)",
                             str_of(login.key_file).get()),
                      str("run skyrig ssh in a folder of a plainer name, or pass --key-name"));
    }
    return true;
}

// Steps 1 to 4: the login, or nothing after its error was told.
std::optional<Login> prepare(Handle skyrig, const Request& request) {
    // The steps are ordered so that each relies on what was checked before it: the instance, its
    // id and address, its key pair, the key file, the login name and then the host keys. Any step
    // that has told its error ends the run with an empty result, while Python errors pass through
    // as exceptions.
    Settings settings = Settings::of(skyrig);
    Ref client = ec2_client(skyrig, settings);
    Ref instance = running_instance(client, settings);
    if (instance.get() == Py_None) return std::nullopt;
    Login login;
    login.accept_new = request.accept_new;
    if (!take_instance(instance, login)) return std::nullopt;
    Ref key_name = get(instance, "KeyName");
    // An instance launched without a key pair has no name here; it fails the type check and is
    // shown as None in the message.
    if (!PyUnicode_Check(key_name.get()) ||
        PyUnicode_Compare(key_name.get(), settings.key_name.get()) != 0) {
        // PyUnicode_Compare returns -1 both for "sorts before" and for a failure, so a pending
        // error has to be ruled out before the names are called different.
        if (PyErr_Occurred()) throw_error_set();
        print_error(format("instance %s was launched with key pair %R, not \"%S\"",
                           login.instance_id.c_str(), key_name.get(), settings.key_name.get()),
                    str("pass --key-name with the key pair it was launched with"));
        return std::nullopt;
    }
    if (!take_paths(settings, login) || !key_file_is_usable(client, settings)) return std::nullopt;
    // A name given by the user skips the image lookup and its request altogether.
    login.user = request.user.get() == Py_None ? login_name(client, instance) : text_of(request.user);
    // Kept for last because it may wait for the console and writes the known-hosts file; a login
    // refused by an earlier step leaves that file as it was.
    if (!pin_host_keys(client, settings, login.instance_id, request)) return std::nullopt;
    return login;
}

std::vector<std::string> texts_of(const Ref& values) {
    std::vector<std::string> texts;
    // An option that is absent and one that is None both give no words.
    if (!values || values.get() == Py_None) return texts;
    Ref all = list(values);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(all.get()); ++i) {
        // The item is a borrowed reference, kept alive by the list held in this function while its
        // text is copied.
        texts.push_back(text_of(PyList_GET_ITEM(all.get(), i)));
    }
    return texts;
}

Ref argument_list(const std::vector<std::string>& words) {
    Ref result = list_of({});
    // PyList_Append takes its own reference, so the temporary str can be released after each
    // round.
    for (const std::string& word : words) require_status(PyList_Append(result.get(), str_of(word).get()));
    return result;
}

// Replaces this process with ssh, so that the terminal and the exit status
// are ssh's.  Returns only when ssh cannot be found.
Status exec_ssh(const std::vector<std::string>& words) {
    // The full path is needed because execv, unlike execvp, does not search PATH.
    Ref program = call_method(import("shutil"), "which", {str("ssh")});
    if (program.get() == Py_None) {
        print_error(str("there is no ssh command on PATH"),
                    str("install OpenSSH's client (on Debian and Ubuntu: apt install "
                        "openssh-client), then run skyrig ssh again"));
        return failure;
    }
    Ref sys = import("sys");
    // exec discards this process's memory, so text still in Python's buffers would be lost if it
    // were not flushed first.
    call_method(attr(sys, "stdout"), "flush");
    call_method(attr(sys, "stderr"), "flush");
    // The list becomes the new process's argument vector unchanged, so its first word has to be
    // the command name. os.execv does not return on success and raises on failure.
    call_method(import("os"), "execv", {program, argument_list(words)});
    return failure;
}

}  // namespace

Status run_ssh(Handle skyrig, Handle args) {
    // The options are checked before the account is asked, so a bad --wait or --user costs no
    // request.
    std::optional<Request> request = request_of(args);
    if (!request) return failure;
    std::optional<Login> login = prepare(skyrig, *request);
    if (!login) return failure;
    const std::vector<std::string> words =
        ssh_arguments(*login, texts_of(option(args, "ssh_options")),
                      texts_of(option(args, "remote_command")));
    // Printing happens after the full preparation, so even then the console may be waited for and
    // the host keys pinned; the printed command relies on the same files as a real login.
    Ref print_only = option(args, "print_only");
    if (print_only && truth(print_only)) {
        say(str_of(shell_join(words)));
        return success;
    }
    return exec_ssh(words);
}

Status run_ssh_config(Handle skyrig, Handle args) {
    std::optional<Request> request = request_of(args);
    if (!request) return failure;
    Ref alias = option(args, "alias");
    // Without an alias the instance's tag is used, and it has to pass the same test as a name
    // given by hand.
    if (!alias || alias.get() == Py_None) alias = attr(skyrig, "INSTANCE_TAG");
    // Host takes patterns: a name with one of their characters would match
    // other hosts too.
    if (!PyUnicode_Check(alias.get()) || !is_plain_word(text_of(alias)) ||
        text_of(alias).find_first_of("*?!,") != std::string::npos) {
        print_error(format("%R cannot be a Host name in ~/.ssh/config", alias.get()),
                    str("pass --host ALIAS, a name without blanks, quotes, control characters or "
                        "the pattern characters *?!,"));
        return failure;
    }
    // Comes after the alias check, so a bad name is refused before any request, wait or change to
    // the known-hosts file.
    std::optional<Login> login = prepare(skyrig, *request);
    if (!login) return failure;
    Ref block = str_of(ssh_config_block(*login, text_of(alias)));
    call_method(attr(import("sys"), "stdout"), "write", {block});
    return success;
}

}  // namespace skyrig::cli
