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

#include "command_line/account.h"
#include "command_line/commands.h"
#include "command_line/host_keys.h"
#include "command_line/key_file.h"
#include "command_line/login_name.h"
#include "command_line/private_file.h"
#include "command_line/short_process.h"
#include "command_line/ssh_words.h"
#include "command_line/text.h"
#include "module/errors.h"
#include "module/system.h"

namespace skyrig::cli {

namespace {

// How often the console output is asked again while it holds no host keys.
constexpr double kPollSeconds = 10.0;

// A str field of a describe answer, or "" when it is missing or not a str.
std::string field(Handle entry, const char* key) {
    // An absent key and a value that is not a str both come out as "", so the callers need no None
    // case of their own.
    Ref value = item_or_none(entry, key);
    return is_text(value) ? text_of(value) : std::string();
}

// What the command line asked for.
struct Request {
    // prepare() looks at the image only when this is None; a given name is used as it stands once
    // request_of() has checked it.
    Ref user;  // None: from the image
    // Ends pin_host_keys() before it reads the console, leaving the key to the first login.
    bool accept_new = false;
    // Seconds, finite and 0 or more once request_of() has passed it; 0 still asks the console
    // once.
    double wait = 0;
};

// Takes "i-" and then one or more lowercase hex digits: "i-0abc" passes, while "i-" (too short),
// "i-0ABC" and "i-0abc;x" do not. The number of digits is left open.
bool is_instance_id(const std::string& id) {
    if (id.size() < 3 || id.compare(0, 2, "i-") != 0) return false;
    for (std::size_t i = 2; i < id.size(); ++i) {
        const char c = id[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

bool is_ip_address(const std::string& address) {
    // 16 bytes hold the larger of the two results, an IPv6 address; an IPv4 address fills 4. The
    // bytes are not used, since the return value of inet_pton alone tells whether the text is an
    // address. Host names fail both calls.
    unsigned char buffer[16];
    return inet_pton(AF_INET, address.c_str(), buffer) == 1 ||
           inet_pton(AF_INET6, address.c_str(), buffer) == 1;
}

// A word that goes into a config line or a destination as it stands: no
// blank, quote or control character, and not taken for an option.
bool is_plain_word(const std::string& word) {
    if (word.empty() || word[0] == '-') return false;
    for (char c : word) {
        // Where char is signed, the bytes of a UTF-8 letter are negative and would count as below
        // 0x20. The cast keeps them at 0x80 and above, so a name with such letters passes.
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7f || c == '"' || c == '\'' || c == '\\') return false;
    }
    return true;
}

// --- 1. the instance -------------------------------------------------------

Ref first_or_none(Handle entries) {
    return first_of(entries, [](Handle) { return true; });
}

// Asks by filter and by id, whatever the state of the instance. A filter that matches nothing
// gives an empty list, which becomes None here, where a request naming an unknown id outright
// would be refused with an error.
Ref instance_by_id(Handle client, Handle id) {
    Ref filters = list_of({dict_of({{"Name", str("instance-id")}, {"Values", list_of({id})}})});
    return first_or_none(find_instances(client, filters));
}

void say_none_found(Handle client, const Settings& settings) {
    // A stopped instance is not one that running_instance() accepts, so it is named in the
    // message: otherwise the user, who can see it in the account, would wonder why it was not
    // found.
    Ref stopped = first_or_none(tagged_instances(client, settings.INSTANCE_TAG, {"stopping", "stopped"}));
    Ref why = is_none(stopped)
                  ? str("")
                  : format(" (%S is %S)", item(stopped, "InstanceId").get(),
                           item(item(stopped, "State"), "Name").get());
    print_error(format("no pending or running instance is tagged Name=\"%S\" in region %S%S",
                       settings.INSTANCE_TAG.get(), settings.REGION_NAME.get(), why.get()),
                str("run skyrig to make one, then skyrig ssh again"));
}

// The instance a run would reuse, running, or None after its error was told.
Ref running_instance(Handle client, const Settings& settings) {
    // Pending counts as found: such an instance is waited for below instead of being reported as
    // missing.
    Ref instance = first_or_none(tagged_instances(client, settings.INSTANCE_TAG, {"pending", "running"}));
    if (is_none(instance)) {
        say_none_found(client, settings);
        return instance;
    }
    Ref id = item(instance, "InstanceId");
    if (is_str(item(item(instance, "State"), "Name"), "pending")) {
        print_to_stderr(format("* Waiting for instance %S until running...", id.get()));
        Ref waiter = call_method(client, "get_waiter", {str("instance_running")});
        // Same overall bound as the waiter's own, asked more often: 15 seconds times 40 attempts
        // is 600 seconds, so two_second_polls() gives 2 seconds times 300 attempts. A wait that
        // fails raises, and the error leaves through the caller.
        call_method(waiter, "wait", {},
                    {{"InstanceIds", list_of({id})}, {"WaiterConfig", two_second_polls(waiter)}});
        // The answer from before the wait describes a pending instance and may lack the public
        // address that take_instance() needs, so the instance is described again. It is asked by
        // id, so that it is the one waited for even if another carries the same tag.
        instance = instance_by_id(client, id);
        if (is_none(instance)) {
            print_error(format("instance %S is gone", id.get()),
                        str("run skyrig to make one, then skyrig ssh again"));
        }
    }
    return instance;
}

// --- 2. the key file -------------------------------------------------------

bool key_file_is_usable(Handle client, const Settings& settings) {
    // The checks go from the file itself to the account: existence, kind, owner and mode need no
    // request, and the comparison with the key pair comes last. Each refusal prints its own error
    // and hint and returns false.
    Ref key_file = settings.key_file();
    const std::string path = text_of(key_file);
    FileStatus info;
    if (const int error = file_status(key_file, info)) {
        // A missing file is an expected case with a hint of its own. Another error, such as a
        // folder that may not be searched, is raised as an OSError with its cause.
        if (error != ENOENT) raise_os_error(error, path);
        print_error(format("there is no key file %S in this folder", key_file.get()),
                    format("the private key of key pair \"%S\" is only where the run that "
                           "created it saved it: run skyrig ssh in that folder, or remove the "
                           "setup (skyrig destroy) and run skyrig again for a new key pair",
                           settings.KEY_NAME.get()));
        return false;
    }
    if (!S_ISREG(info.mode)) {
        print_error(format("the key file %S is not a regular file", key_file.get()),
                    format("put the private key of key pair \"%S\" there",
                           settings.KEY_NAME.get()));
        return false;
    }
    // The effective user is compared because that is the identity the ssh started from this
    // process runs under.
    if (info.uid != ::geteuid()) {
        print_error(format("the key file %S belongs to another user (uid %lu)", key_file.get(),
                           static_cast<unsigned long>(info.uid)),
                    format("ssh uses only a key of your own: copy it to a file of yours, mode "
                           "0600, named %S",
                           key_file.get()));
        return false;
    }
    // Looks at the group and other bits alone: 0600 and 0400 pass, while 0644 leaves 044 and is
    // refused. The owner's own bits do not matter here.
    if ((info.mode & 077) != 0) {
        char mode[8];
        // The mask drops the file type bits, so a regular file of mode 0644 prints as "0644". Four
        // octal digits and the terminating null fit the 8 bytes.
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.mode & 07777));
        print_error(format("the key file %S may be read by others (mode %s), and ssh refuses "
                           "such a key",
                           key_file.get(), mode),
                    format("make it yours alone: chmod 600 %S", key_file.get()));
        return false;
    }
    // The answer has three values, and only a definite "does not fit" refuses the file. An empty
    // optional, no verdict either way, differs from optional(false) and lets the login go on.
    if (key_file_fits(client, settings.KEY_NAME, key_file) == std::optional<bool>(false)) {
        print_error(format("the key file %S does not fit key pair \"%S\" in region %S: it holds "
                           "another key",
                           key_file.get(), settings.KEY_NAME.get(), settings.REGION_NAME.get()),
                    format("put the file of key pair \"%S\" there (the one the run that created "
                           "it saved)",
                           settings.KEY_NAME.get()));
        return false;
    }
    return true;
}

// --- 3. the login name -----------------------------------------------------

// The service's refusal of an image id it does not know (any more).
bool is_unknown_image(Handle error) {
    Ref code = client_error_code(error);
    // The 13 characters compared include the dot, so a code like "InvalidAMIID.NotFound" matches
    // whatever follows the dot. An error without a text code does not match and is raised again by
    // describe_image().
    return is_text(code) && text_of(code).compare(0, 13, "InvalidAMIID.") == 0;
}

// The image's description, or None when the service no longer has it.
Ref describe_image(Handle client, Handle image_id) {
    Ref found = try_call(attr(client, "describe_images"), {},
                         {{"ImageIds", list_of({image_id})}});
    // An empty result means a Python exception is set. It must be taken before more Python calls
    // are made; then it is either dropped, for an unknown image, or raised again, as for a refused
    // permission.
    if (!found) {
        PendingError error = PendingError::take();
        if (!is_unknown_image(error.value())) error.raise();
        return Ref::none();
    }
    return first_or_none(item(found, "Images"));
}

// Works from the image the instance was launched from. An instance without an image id, an image
// that is gone and an image that login_name_for() cannot place all end at the default name, with a
// note.
std::string login_name(Handle client, Handle instance) {
    Ref image_id = item_or_none(instance, "ImageId");
    Ref image = is_text(image_id) ? describe_image(client, image_id) : Ref::none();
    if (!is_none(image)) {
        const std::string name = field(image, "Name");
        const std::string description = field(image, "Description");
        const std::string platform = field(image, "PlatformDetails");
        const std::string owner = field(image, "ImageOwnerAlias");
        if (const char* user = login_name_for({name, description, platform, owner})) return user;
    }
    // Goes to standard error, so the command of a print-only run and the block of skyrig
    // ssh-config stay alone on standard output.
    print_to_stderr(format("skyrig: note: the login name of image %S is not known here; trying %s "
                    "(pass --user NAME for another)",
                    image_id.get(), kDefaultLoginName));
    return kDefaultLoginName;
}

// --- 4. the host keys ------------------------------------------------------

std::vector<HostKey> console_keys(Handle client, Handle id) {
    Ref answer = call_method(client, "get_console_output", {}, {{"InstanceId", id}});
    Ref output = item_or_none(answer, "Output");
    // An answer without output is normal soon after a launch. It gives an empty list, which
    // await_console_keys() reads as "ask again", not as an error.
    if (!is_text(output)) return {};
    return console_host_keys(text_of(output));
}

double monotonic(Handle time) {
    return double_of(call_method(time, "monotonic"));
}

// The keys the console shows, asked every kPollSeconds until `wait` seconds
// have passed; none when they did not appear.
std::vector<HostKey> await_console_keys(Handle client, Handle id, double wait) {
    Ref time = import("time");
    // A monotonic clock, so a change of the system's time during the wait neither shortens nor
    // lengthens it.
    const double deadline = monotonic(time) + wait;
    for (;;) {
        std::vector<HostKey> keys = console_keys(client, id);
        // Taken after the request, so the time the request took counts against the wait. With a
        // wait of 0 nothing is left here, and the loop returns after one look.
        const double left = deadline - monotonic(time);
        if (!keys.empty() || left <= 0) return keys;
        print_to_stderr(
            format("* Waiting for the host keys in the console output of %S (%d s left)...",
                   id.get(), static_cast<int>(std::ceil(left))));
        // The last sleep is cut to what is left, and one more look follows it: a wait of 25
        // seconds sleeps 10, 10 and about 5, so the console is asked about four times.
        call_method(time, "sleep", {floating(left < kPollSeconds ? left : kPollSeconds)});
    }
}

// The known-hosts file holds the instance's keys afterwards, or accept-new
// will put them there; false after the error was told.
bool pin_host_keys(Handle client, const Settings& settings, const std::string& id,
                   const Request& request) {
    const std::string path = text_of(settings.known_hosts_file());
    FileText known = read_file(path);
    if (known.error != 0) raise_os_error(known.error, path);
    // Keys once pinned are used as they are: a host key that changes later
    // is for ssh to catch, not for the console to overrule.
    if (pins_host(known.text, id) || request.accept_new) return true;
    // Reached only when the file has no key for this instance and the user did not ask for
    // accept-new. The lines are filed under the instance id, not the address, so a new address
    // does not lose the pinned keys.
    Ref id_text = str_of(id);
    std::vector<HostKey> keys = await_console_keys(client, id_text, request.wait);
    // No keys means no login: going on would leave ssh with nothing to check the host against.
    if (keys.empty()) {
        print_error(format("the host keys of instance %S have not appeared in its console output "
                           "yet",
                           id_text.get()),
                    str("the console fills in some minutes after the first boot: run again later "
                        "(or with a longer --wait), or pass --accept-new to trust the key the "
                        "instance shows at the first login"));
        return false;
    }
    // A result other than 0 is an errno value. The new content is built from the text read above,
    // with the keys of this instance worked into it.
    if (const int error = replace_file(path, with_host_keys(known.text, id, keys))) {
        raise_os_error(error, path);
    }
    return true;
}

// --- steps 1 to 4 ----------------------------------------------------------

bool wait_is_valid(double wait) {
    // A NaN must be refused here: it would make the time left in await_console_keys() NaN too,
    // "left <= 0" would stay false, and the loop would not end while the console shows no keys.
    return std::isfinite(wait) && wait >= 0;
}

// Both commands call this before prepare(), so a bad option is told before the account is asked
// anything. An empty result means the error has been printed.
std::optional<Request> request_of(Handle args) {
    Request request;
    request.user = attr(args, "user");
    request.accept_new = flag_given(args, "accept_new");
    Ref wait = attr(args, "wait");
    request.wait = double_of(wait);
    if (!wait_is_valid(request.wait)) {
        print_error(format("--wait takes a number of seconds, 0 or more, not %R", wait.get()),
                    str("for example --wait 900, or --wait 0 to look at the console once"));
        return std::nullopt;
    }
    if (!is_none(request.user) && !is_plain_word(text_of(request.user))) {
        print_error(format("--user takes a login name, not %R", request.user.get()),
                    str("a login name has no blank, quote or control character and does not start "
                        "with -"));
        return std::nullopt;
    }
    return request;
}

// Returns false so that a check can print its error and fail in one return statement.
bool refuse(Handle what, Handle hint) {
    print_error(what, hint);
    return false;
}

// The instance's id and address, checked: they go into argument words and
// config lines.
bool take_instance(Handle instance, Login& login) {
    Ref id = item_or_none(instance, "InstanceId");
    login.instance_id = is_text(id) ? text_of(id) : std::string();
    if (!is_instance_id(login.instance_id)) {
        return refuse(format("the service named the instance %R, which is no instance id",
                             id.get()),
                      str("skyrig ssh puts nothing of an answer it cannot check into an ssh "
                          "command; run it again later"));
    }
    Ref address = item_or_none(instance, "PublicIpAddress");
    // A missing address is a matter of how the instance was launched and gets its own hint. It is
    // tested before the format check below, which is for an answer that is malformed.
    if (is_none(address)) {
        return refuse(format("instance %S has no public IP address", id.get()),
                      str("ssh needs one: launch it in a subnet that gives public addresses, or "
                          "give it an Elastic IP address"));
    }
    login.address = is_text(address) ? text_of(address) : std::string();
    if (!is_ip_address(login.address)) {
        return refuse(format("the service gave instance %S the public address %R, which is no IP "
                             "address",
                             id.get(), address.get()),
                      str("skyrig ssh puts nothing of an answer it cannot check into an ssh "
                          "command; run it again later"));
    }
    return true;
}

bool take_paths(const Settings& settings, Login& login) {
    // Made absolute because the printed command or the config block may be used from another
    // folder, where the relative names would point elsewhere.
    login.key_file = absolute_path(text_of(settings.key_file()));
    login.known_hosts = absolute_path(text_of(settings.known_hosts_file()));
    if (login.key_file.empty() || login.known_hosts.empty()) {
        raise_os_error(errno, ".");
    }
    // ssh expands "%" tokens and "${NAME}" in these file options, so a folder such as "100%h"
    // would turn into a different path. Such paths are refused rather than altered.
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
    // The order matters: the instance comes first because its key pair, image and id feed the
    // later steps, and the host keys come last because that step may wait long and writes a file,
    // which is wasted if an earlier check fails.
    Settings settings = Settings::of(skyrig);
    Ref client = ec2_client(skyrig, settings);
    Ref instance = running_instance(client, settings);
    if (is_none(instance)) return std::nullopt;
    Login login;
    login.accept_new = request.accept_new;
    if (!take_instance(instance, login)) return std::nullopt;
    Ref key_name = item_or_none(instance, "KeyName");
    // An instance launched without a key pair has no KeyName, hence the text test before the
    // comparison. Without this check, a key file that fits the configured key pair could pass and
    // the login still be refused.
    if (!is_text(key_name) || !equals(key_name, settings.KEY_NAME)) {
        print_error(format("instance %s was launched with key pair %R, not \"%S\"",
                           login.instance_id.c_str(), key_name.get(), settings.KEY_NAME.get()),
                    str("pass --key-name with the key pair it was launched with"));
        return std::nullopt;
    }
    if (!take_paths(settings, login) || !key_file_is_usable(client, settings)) return std::nullopt;
    // A given --user skips the image lookup, and with it the note about an unknown login name.
    login.user = is_none(request.user) ? login_name(client, instance) : text_of(request.user);
    if (!pin_host_keys(client, settings, login.instance_id, request)) return std::nullopt;
    return login;
}

// The strs of an option that argparse gathers into a list (None when not
// given).
std::vector<std::string> texts_of(Handle values) {
    std::vector<std::string> texts;
    // An option that was not given and one with an empty list come out alike, as no words.
    if (is_none(values)) return texts;
    for_each(values, [&](Handle value) { texts.push_back(text_of(value)); });
    return texts;
}

Ref argument_list(const std::vector<std::string>& words) {
    Ref result = list_of({});
    for (const std::string& word : words) append(result, str_of(word));
    return result;
}

// Replaces this process with ssh, so that the terminal and the exit status
// are ssh's.  Returns only when ssh cannot be found.
ExitStatus exec_ssh(const std::vector<std::string>& words) {
    // os.execv does not search PATH, so the full path is looked up first.
    Ref program = call_method(import("shutil"), "which", {str("ssh")});
    if (is_none(program)) {
        print_error(str("there is no ssh command on PATH"),
                    str("install OpenSSH's client (on Debian and Ubuntu: apt install "
                        "openssh-client), then run skyrig ssh again"));
        return ExitStatus::failure;
    }
    Ref sys = import("sys");
    // execv replaces the process without running the interpreter's exit, so text still in Python's
    // buffers would be lost, the progress messages among it.
    call_method(attr(sys, "stdout"), "flush");
    call_method(attr(sys, "stderr"), "flush");
    // The first word of the list becomes the new program's argv[0]. On success nothing after this
    // runs, prepare_exit() included; on failure os.execv raises, so the return below is there for
    // the compiler.
    call_method(import("os"), "execv", {program, argument_list(words)});
    return ExitStatus::failure;
}

}  // namespace

ExitStatus run_ssh(Handle skyrig, Handle args) {
    std::optional<Request> request = request_of(args);
    if (!request) return ExitStatus::failure;
    std::optional<Login> login = prepare(skyrig, *request);
    if (!login) return ExitStatus::failure;
    const std::vector<std::string> words = ssh_arguments(
        *login, texts_of(attr(args, "ssh_options")), texts_of(attr(args, "remote_command")));
    // Comes after prepare(), so printing has the same checks, waits and pinned keys as a login,
    // and the printed command finds its known-hosts file ready. shell_join() makes one line of the
    // words, to be pasted into a shell.
    if (flag_given(args, "print_only")) {
        print(str_of(shell_join(words)));
        return ExitStatus::success;
    }
    return exec_ssh(words);
}

ExitStatus run_ssh_config(Handle skyrig, Handle args) {
    std::optional<Request> request = request_of(args);
    if (!request) return ExitStatus::failure;
    Ref alias = attr(args, "alias");
    // Without --host, the instance's tag is the alias. It passes the same check below, so a tag
    // with a blank, such as "my box", is refused and needs --host.
    if (is_none(alias)) alias = attr(skyrig, "INSTANCE_TAG");
    // Host takes patterns: a name with one of their characters would match
    // other hosts too.
    if (!is_text(alias) || !is_plain_word(text_of(alias)) ||
        text_of(alias).find_first_of("*?!,") != std::string::npos) {
        print_error(format("%R cannot be a Host name in ~/.ssh/config", alias.get()),
                    str("pass --host ALIAS, a name without blanks, quotes, control characters or "
                        "the pattern characters *?!,"));
        return ExitStatus::failure;
    }
    // Comes after the alias check, so that a name that cannot be used is told at once and not
    // after a wait for the console.
    std::optional<Login> login = prepare(skyrig, *request);
    if (!login) return ExitStatus::failure;
    Ref block = str_of(ssh_config_block(*login, text_of(alias)));
    // Written as it is, without the line end that print would add, so the output can be appended
    // to a config file.
    call_method(attr(import("sys"), "stdout"), "write", {block});
    return ExitStatus::success;
}

}  // namespace skyrig::cli
