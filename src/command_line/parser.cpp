// The command line, parsed by argparse.  Building the parser imports argparse
// alone: help, version and usage errors never load boto3 or the module.
#include <cstring>

#include "command_line/commands.h"
#include "module/settings.h"

#ifndef SKYRIG_VERSION
#error "the build defines SKYRIG_VERSION"
#endif

namespace skyrig::cli {

namespace {

// One row per module setting. `setting` is the key that ties the steps together: setting_options()
// gives it to argparse as the `dest`, check_parsed() and command_line() read the parsed value back
// under it, and apply_settings() sets the module attribute of the same name.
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

// The commands an option serves, as bits.
enum Uses : unsigned {
    // Each command bit is a distinct power of two, so a set of commands is an OR of them and
    // membership is one AND: up, status and destroy together are 1 + 2 + 4 = 7, and 7 & kBySsh (8)
    // is 0.
    kByUp = 1,
    kByStatus = 2,
    kByDestroy = 4,
    kBySsh = 8,  // ssh and ssh-config
    kByAll = kByUp | kByStatus | kByDestroy | kBySsh,
};

// Where an option differs from the rest: it serves fewer commands, or its
// value is checked (an argparse `type` from checks.cpp).
struct OptionRule {
    // Compared as text with the setting's name as the table macro spells it, so a rule under any
    // other spelling matches nothing and its setting silently gets the default of rule_of().
    const char* setting;
    unsigned uses;
    // nullptr leaves the value the plain string argparse read.
    PyMethodDef* check;
};

const OptionRule kOptionRules[] = {
    {"IMAGE_ID", kByUp, nullptr},
    {"KEY_NAME", kByAll, &check_key_name},
    {"SECURITY_GROUP_NAME", kByUp | kByStatus | kByDestroy, &check_filter_value},
    {"INSTANCE_TAG", kByAll, &check_filter_value},
};

// A setting without a rule serves every command and has no check. The names are compared by
// content, since equal literals need not share an address.
OptionRule rule_of(const SettingOption& option) {
    for (const OptionRule& rule : kOptionRules) {
        if (std::strcmp(rule.setting, option.setting) == 0) return rule;
    }
    return {option.setting, kByAll, nullptr};
}

constexpr const char kDescription[] =
    "Set up, show and remove a small EC2 machine: a key pair, a security group "
    "open on TCP 22 and 8080, and one tagged t2.micro instance.";

constexpr const char kEpilog[] =
    "Without a command, skyrig runs `up`. Exit status: 0 done, 1 failed or "
    "confirmation refused, 2 usage error or destroy without a terminal and "
    "without --yes, 130 interrupted; skyrig ssh ends with the status of ssh.";

// `uses` is the bit looked up in an option's rule, both when the command's own options are
// declared and when the parsed line is checked. ssh and ssh-config carry the same bit, so they
// take the same settings.
struct Command {
    const char* name;
    const char* help;
    const char* description;
    unsigned uses;
};

constexpr Command kUp = {
    "up", "create what is missing and wait for the instance (the default)",
    "Make sure the key pair, the security group with its TCP 22 and 8080 rules "
    "and one running tagged instance exist, creating only what is missing, and "
    "print the instance's public IP address.",
    kByUp};
constexpr Command kStatus = {
    "status", "show what exists, sending only describe requests",
    "Show whether the key pair, its key file, the security group with its two "
    "rules and the tagged instances exist. Changes nothing.",
    kByStatus};
constexpr Command kDestroy = {
    "destroy", "terminate the tagged instances, delete the group and the key pair",
    "Terminate every instance tagged Name=TAG and wait for it, then delete the "
    "security group and the key pair. Never touches a resource of another name "
    "or tag, nor the local key file. Asks to type \"yes\" on a terminal; without "
    "one it needs --yes.",
    kByDestroy};

constexpr Command kSsh = {
    "ssh", "log in to the instance with ssh, its host key checked",
    "Log in to the tagged instance with ssh: with the key file, as the login name "
    "of its image, and with the host key the instance printed on its console at "
    "first boot, pinned in KEY_NAME.known_hosts beside the key file. Waits for a "
    "pending instance and for the host keys to appear.",
    kBySsh};
constexpr Command kSshConfig = {
    "ssh-config", "print a block for ~/.ssh/config that logs in to the instance",
    "Do what ssh does before it logs in (the host keys pinned included), then print "
    "a Host block for ~/.ssh/config, so that ssh ALIAS, scp, rsync and editors' "
    "remote sessions reach the instance.",
    kBySsh};

// Searched by command_named() only; parse_arguments() adds each parser by hand. A command added
// there but not here would be checked as if it were `up`.
constexpr const Command* kCommands[] = {&kUp, &kStatus, &kDestroy, &kSsh, &kSshConfig};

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
    // argparse runs `type` over a default only when that is a string, so the default is made a
    // float here, as a value given on the line becomes one.
    Ref wait = require(PyFloat_FromDouble(600.0));
    call_method(parser, "add_argument", {str("--wait")},
                {{"metavar", str("SECONDS")},
                 {"type", attr(builtins, "float")},
                 {"default", wait},
                 {"help", str("how long to wait for the host keys to appear in the console "
                              "output (default: 600)")}});
}

// The options a command takes, also before the command name.  SUPPRESS keeps
// an option a sub-parser was not given from overwriting the one given before.
Ref setting_options(Handle argparse, unsigned uses) {
    // With SUPPRESS an option that was not given leaves no attribute at all on the result. The
    // attr_if_any() calls further down rely on that to tell a given setting from one left alone.
    Ref suppress = attr(argparse, "SUPPRESS");
    // This parser only serves as a `parents` entry, whose options argparse copies into the real
    // parser. That one adds its own -h, and a second -h from here would be a conflict.
    Ref parser = call(attr(argparse, "ArgumentParser"), {},
                      {{"add_help", Py_False}, {"allow_abbrev", Py_False}});
    Ref group = call_method(parser, "add_argument_group", {str("settings")});
    for (const SettingOption& setting : kSettingOptions) {
        const OptionRule rule = rule_of(setting);
        // For status (2), IMAGE_ID is left out because 1 & 2 is 0, while SECURITY_GROUP_NAME stays
        // because 7 & 2 is 2. The top parser asks with kByAll and so gets every setting.
        if ((rule.uses & uses) == 0) continue;
        // The function object keeps the pointer to the method definition, not a copy, so a check
        // must live as long as the parser does.
        Ref type = rule.check ? require(PyCFunction_New(rule.check, nullptr)) : Ref::none();
        call_method(group, "add_argument", {str(setting.option)},
                    {{"dest", str(setting.setting)},
                     {"metavar", str(setting.metavar)},
                     {"default", suppress},
                     {"type", type},
                     {"help", str(setting.help)}});
    }
    // A store_true option normally defaults to False, and a sub-parser would then write that over
    // a --debug given before the command name.
    call_method(group, "add_argument", {str("--debug")},
                {{"action", str("store_true")},
                 {"default", suppress},
                 {"help", str("on failure, print the full traceback instead of a short message")}});
    return parser;
}

// The parent is built afresh for each command, since its options depend on the command's bit. The
// sub-parser returned is kept by the caller, to add the command's own options and to report errors
// with its usage text.
Ref add_command(Handle argparse, Handle commands, const Command& command) {
    return call_method(commands, "add_parser", {str(command.name)},
                       {{"help", str(command.help)},
                        {"description", str(command.description)},
                        {"allow_abbrev", Py_False},
                        {"parents", list_of({setting_options(argparse, command.uses)})}});
}

// A name that is not in the table counts as `up`.
const Command& command_named(Handle name) {
    for (const Command* command : kCommands) {
        if (is_str(name, command->name)) return *command;
    }
    return kUp;
}

// What argparse cannot check per option: an option given before the command
// name that this command does not use, and the region, whose check loads
// botocore's endpoint data and so waits until --help had its chance.
void check_parsed(Handle parsers, Handle args) {
    // Without a command name this is `up`, so a bare `skyrig` is held to the options `up` uses.
    const Command& command = command_named(command_name(args));
    // The parser that took the command name, or the top one without a name.
    Ref given = attr_if_any(args, "command");
    // A bare `skyrig` reports errors through the top parser, stored under "", while an explicit
    // `skyrig up` uses that command's own.
    Ref parser = item(parsers, given && !is_none(given) ? command.name : "");
    for (const SettingOption& setting : kSettingOptions) {
        // What passes this test was given before the command name, as the command's own parser
        // does not declare it. IMAGE_ID with destroy is such a case: 1 & 4 is 0 and the attribute
        // is present.
        if ((rule_of(setting).uses & command.uses) != 0 || !attr_if_any(args, setting.setting)) {
            continue;
        }
        // argparse's error() prints the usage and raises SystemExit with status 2, so the first
        // misplaced option is the one reported.
        call_method(parser, "error",
                    {format("argument %s: skyrig %s does not use it", setting.option, command.name)});
    }
    // The attribute exists only when a region was given on the line; the module's own default is
    // not checked here.
    if (Ref region = attr_if_any(args, "REGION_NAME")) {
        Ref problem = region_problem(region);
        if (!is_none(problem)) {
            call_method(parser, "error", {format("argument --region: %S", problem.get())});
        }
    }
}

}  // namespace

Ref parse_arguments() {
    Ref argparse = import("argparse");
    Ref parser = call(attr(argparse, "ArgumentParser"), {},
                      {{"prog", str("skyrig")},
                       {"description", str(kDescription)},
                       {"epilog", str(kEpilog)},
                       {"allow_abbrev", Py_False},
                       {"parents", list_of({setting_options(argparse, kByAll)})}});
    suggest_commands(parser);
    call_method(parser, "add_argument", {str("--version")},
                {{"action", str("version")}, {"version", str("%(prog)s " SKYRIG_VERSION)}});
    // Sub-commands are optional to argparse unless marked required, so a bare `skyrig` parses and
    // leaves `command` as None, which command_name() turns into "up".
    Ref commands = call_method(parser, "add_subparsers",
                               {}, {{"dest", str("command")},
                                    {"metavar", str("COMMAND")},
                                    {"title", str("commands")}});
    // Each parser by the command name it takes; the top one takes none.
    Ref parsers = dict_of({{"", parser},
                           {kUp.name, add_command(argparse, commands, kUp)},
                           {kStatus.name, add_command(argparse, commands, kStatus)},
                           {kDestroy.name, add_command(argparse, commands, kDestroy)},
                           {kSsh.name, add_command(argparse, commands, kSsh)},
                           {kSshConfig.name, add_command(argparse, commands, kSshConfig)}});
    call_method(item(parsers, "status"), "add_argument", {str("--json")},
                {{"action", str("store_true")}, {"help", str("print one JSON object instead of text")}});
    call_method(item(parsers, "destroy"), "add_argument", {str("--yes")},
                {{"action", str("store_true")},
                 {"help", str("do not ask for confirmation (needed without a terminal)")}});
    Ref ssh = item(parsers, kSsh.name);
    add_login_options(ssh);
    call_method(ssh, "add_argument", {str("--print")},
                {{"action", str("store_true")},
                 {"dest", str("print_only")},
                 {"help",
                  str("print the ssh command, quoted for a shell, instead of running it")}});
    // None when -o was never given, otherwise a list in the order of the line.
    call_method(ssh, "add_argument", {str("-o")},
                {{"action", str("append")},
                 {"dest", str("ssh_options")},
                 {"metavar", str("OPTION")},
                 {"help", str("an option for ssh, as its -o takes (may be repeated)")}});
    // The words after -- are taken as they stand, so a remote command's own dashes are not read as
    // options of skyrig. Without a command the list is empty.
    call_method(ssh, "add_argument", {str("remote_command")},
                {{"nargs", str("*")},
                 {"metavar", str("COMMAND")},
                 {"help", str("a command to run on the instance, after --")}});
    Ref ssh_config = item(parsers, kSshConfig.name);
    call_method(ssh_config, "add_argument", {str("--host")},
                {{"dest", str("alias")},
                 {"metavar", str("ALIAS")},
                 {"help", str("the Host name of the block (default: the instance tag)")}});
    add_login_options(ssh_config);
    // Called without a list, parse_args() reads sys.argv. --help, --version and usage errors leave
    // from here as SystemExit, before check_parsed() runs.
    Ref args = call_method(parser, "parse_args");
    check_parsed(parsers, args);
    return args;
}

// Both a missing attribute and None mean that no command was named.
Ref command_name(Handle args) {
    Ref command = attr_if_any(args, "command");
    return command && !is_none(command) ? command : str("up");
}

// An absent attribute counts as not given, which happens regularly: --debug is suppressed when
// unused, and --yes exists only on destroy's parser.
bool flag_given(Handle args, const char* dest) {
    Ref value = attr_if_any(args, dest);
    return value && truth(value);
}

// Settings not given keep the value the module already has.
void apply_settings(Handle skyrig, Handle args) {
    for (const SettingOption& setting : kSettingOptions) {
        // The test is for presence, not for Python truth, so an empty string that was given is
        // still set.
        if (Ref value = attr_if_any(args, setting.setting)) set_attr(skyrig, setting.setting, value);
    }
}

// Builds a line to show the user, with the settings given in `args` carried over but not flags
// such as --debug. They go before the command name, where the top parser declares them all.
Ref command_line(Handle args, const char* command) {
    Ref quote = attr(import("shlex"), "quote");
    Ref words = list_of({str("skyrig")});
    for (const SettingOption& setting : kSettingOptions) {
        Ref value = attr_if_any(args, setting.setting);
        if (!value) continue;
        append(words, str(setting.option));
        // shlex.quote leaves a plain word as it is and wraps one the shell would split: web stays
        // web, my box becomes 'my box'.
        append(words, call(quote, {value}));
    }
    append(words, str(command));
    return call_method(str(" "), "join", {words});
}

}  // namespace skyrig::cli
