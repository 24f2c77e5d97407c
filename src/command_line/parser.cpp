// The command line, parsed by argparse.  Building the parser imports argparse
// alone: help, version and usage errors never load boto3 or the module.
#include "command_line/commands.h"
#include "module/settings.h"

#ifndef SKYRIG_VERSION
#error "the build defines SKYRIG_VERSION"
#endif

namespace skyrig::cli {

namespace {

struct SettingOption {
    const char* option;
    const char* setting;
    const char* metavar;
    const char* help;
};

// Each one rebinds one module setting for this process.
constexpr SettingOption kSettingOptions[] = {
#define SKYRIG_OPTION(setting, option, metavar, default_value, help) \
    {option, #setting, metavar, SKYRIG_SETTING_HELP(help, default_value)},
    SKYRIG_SETTINGS(SKYRIG_OPTION)
#undef SKYRIG_OPTION
};

constexpr const char kDescription[] =
    "Set up, show and remove a small EC2 machine: a key pair, a security group "
    "open on TCP 22 and 8080, and one tagged t2.micro instance.";

constexpr const char kEpilog[] =
    "Without a command, skyrig runs `up`. Exit status: 0 done, 1 failed, "
    "2 usage error or refused confirmation, 130 interrupted; skyrig ssh ends with "
    "the status of ssh.";

struct Command {
    const char* name;
    const char* help;
    const char* description;
};

constexpr Command kUp = {
    "up", "create what is missing and wait for the instance (the default)",
    "Make sure the key pair, the security group with its TCP 22 and 8080 rules "
    "and one running tagged instance exist, creating only what is missing, and "
    "print the instance's public IP address."};
constexpr Command kStatus = {
    "status", "show what exists, sending only describe requests",
    "Show whether the key pair, its key file, the security group with its two "
    "rules and the tagged instances exist. Changes nothing."};
constexpr Command kDestroy = {
    "destroy", "terminate the tagged instances, delete the group and the key pair",
    "Terminate every instance tagged Name=TAG and wait for it, then delete the "
    "security group and the key pair. Never touches a resource of another name "
    "or tag, nor the local key file. Asks to type \"yes\" on a terminal; without "
    "one it needs --yes."};

constexpr Command kSsh = {
    "ssh", "log in to the instance with ssh, its host key checked",
    "Log in to the tagged instance with ssh: with the key file, as the login name "
    "of its image, and with the host key the instance printed on its console at "
    "first boot, pinned in KEY_NAME.known_hosts beside the key file. Waits for a "
    "pending instance and for the host keys to appear."};
constexpr Command kSshConfig = {
    "ssh-config", "print a block for ~/.ssh/config that logs in to the instance",
    "Do what ssh does before it logs in (the host keys pinned included), then print "
    "a Host block for ~/.ssh/config, so that ssh ALIAS, scp, rsync and editors' "
    "remote sessions reach the instance."};

constexpr const char kAcceptNewHelp[] =
    "do not read the host key from the console output: trust the key the instance "
    "shows at the first login (trust on first use), and pin it from then on";

// The options ssh and ssh-config share.
void add_login_options(Handle parser) {
    Ref builtins = import("builtins");
    call_method(parser, "add_argument", {str("--user")},
                {{"metavar", str("NAME")},
                 {"help", str("login name (default: the one of the instance's image)")}});
    call_method(parser, "add_argument", {str("--accept-new")},
                {{"action", str("store_true")}, {"help", str(kAcceptNewHelp)}});
    Ref wait = require(PyFloat_FromDouble(600.0));
    call_method(parser, "add_argument", {str("--wait")},
                {{"metavar", str("SECONDS")},
                 {"type", attr(builtins, "float")},
                 {"default", wait},
                 {"help", str("how long to wait for the host keys to appear in the console "
                              "output (default: 600)")}});
}

// Options every command takes, also before the command name.  SUPPRESS keeps
// an option a sub-parser was not given from overwriting the one given before.
Ref shared_options(Handle argparse) {
    Ref suppress = attr(argparse, "SUPPRESS");
    Ref parser = call(attr(argparse, "ArgumentParser"), {}, {{"add_help", Py_False}});
    Ref group = call_method(parser, "add_argument_group", {str("settings")});
    for (const SettingOption& setting : kSettingOptions) {
        call_method(group, "add_argument", {str(setting.option)},
                    {{"dest", str(setting.setting)},
                     {"metavar", str(setting.metavar)},
                     {"default", suppress},
                     {"help", str(setting.help)}});
    }
    call_method(group, "add_argument", {str("--debug")},
                {{"action", str("store_true")},
                 {"default", suppress},
                 {"help", str("on failure, print the full traceback instead of a short message")}});
    return parser;
}

Ref add_command(Handle commands, const Command& command, Handle parents) {
    return call_method(commands, "add_parser", {str(command.name)},
                       {{"help", str(command.help)},
                        {"description", str(command.description)},
                        {"parents", parents}});
}

}  // namespace

Ref parse_arguments() {
    Ref argparse = import("argparse");
    Ref parents = list_of({shared_options(argparse)});
    Ref parser = call(attr(argparse, "ArgumentParser"), {},
                      {{"prog", str("skyrig")},
                       {"description", str(kDescription)},
                       {"epilog", str(kEpilog)},
                       {"parents", parents}});
    call_method(parser, "add_argument", {str("--version")},
                {{"action", str("version")}, {"version", str("%(prog)s " SKYRIG_VERSION)}});
    Ref commands = call_method(parser, "add_subparsers",
                               {}, {{"dest", str("command")},
                                    {"metavar", str("COMMAND")},
                                    {"title", str("commands")}});
    add_command(commands, kUp, parents);
    Ref status = add_command(commands, kStatus, parents);
    call_method(status, "add_argument", {str("--json")},
                {{"action", str("store_true")}, {"help", str("print one JSON object instead of text")}});
    Ref destroy = add_command(commands, kDestroy, parents);
    call_method(destroy, "add_argument", {str("--yes")},
                {{"action", str("store_true")},
                 {"help", str("do not ask for confirmation (needed without a terminal)")}});
    Ref ssh = add_command(commands, kSsh, parents);
    add_login_options(ssh);
    call_method(ssh, "add_argument", {str("--print")},
                {{"action", str("store_true")},
                 {"dest", str("print_only")},
                 {"help",
                  str("print the ssh command, quoted for a shell, instead of running it")}});
    call_method(ssh, "add_argument", {str("-o")},
                {{"action", str("append")},
                 {"dest", str("ssh_options")},
                 {"metavar", str("OPTION")},
                 {"help", str("an option for ssh, as its -o takes (may be repeated)")}});
    call_method(ssh, "add_argument", {str("remote_command")},
                {{"nargs", str("*")},
                 {"metavar", str("COMMAND")},
                 {"help", str("a command to run on the instance, after --")}});
    Ref ssh_config = add_command(commands, kSshConfig, parents);
    call_method(ssh_config, "add_argument", {str("--host")},
                {{"dest", str("alias")},
                 {"metavar", str("ALIAS")},
                 {"help", str("the Host name of the block (default: the instance tag)")}});
    add_login_options(ssh_config);
    return call_method(parser, "parse_args");
}

bool flag_given(Handle args, const char* dest) {
    Ref value = attr_if_any(args, dest);
    return value && truth(value);
}

void apply_settings(Handle skyrig, Handle args) {
    for (const SettingOption& setting : kSettingOptions) {
        if (Ref value = attr_if_any(args, setting.setting)) set_attr(skyrig, setting.setting, value);
    }
}

}  // namespace skyrig::cli
