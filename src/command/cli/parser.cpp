// The command line, parsed by argparse.  Building the parser imports argparse
// alone: help, version and usage errors never load boto3 or the module.
#include "command/cli/command.h"

#ifndef SKYRIG_VERSION
#error "the build defines SKYRIG_VERSION"
#endif

namespace skyrig::cli {

namespace {

// The commands an option serves, as bits.
enum Uses : unsigned {
    // One bit per command, so the commands an option serves and the bit of the command being run
    // are compared with a single &.
    kByUp = 1,
    kByStatus = 2,
    kByDestroy = 4,
    kByAll = kByUp | kByStatus | kByDestroy,
};

// `dest` serves twice: argparse stores the value under it, and apply_settings() sets the module
// attribute of that same name, so it must match the module's spelling. The defaults quoted in
// `help` are plain text, not read from the module, and have to be changed along with it.
struct SettingOption {
    const char* flag;
    const char* dest;
    const char* metavar;
    const char* help;
    unsigned uses;
    // The check of the value, a function of checks.cpp, or null.
    PyMethodDef* check;
};

// Each one rebinds one module setting for this process.
const SettingOption kSettingOptions[] = {
    {"--region", "REGION_NAME", "NAME", "AWS region to work in (default: eu-central-1)", kByAll,
     nullptr},
    {"--image-id", "IMAGE_ID", "AMI",
     "machine image a new instance is launched from; images are per region "
     "(default: ami-03e4617d80176c33c)",
     kByUp, nullptr},
    {"--key-name", "KEY_NAME", "NAME",
     "EC2 key pair, saved as NAME.pem in the current directory (default: norv_tuto_key)", kByAll,
     &check_key_name},
    {"--security-group", "SECURITY_GROUP_NAME", "NAME", "security group (default: norv_tuto_sg)",
     kByAll, &check_filter_value},
    {"--tag", "INSTANCE_TAG", "NAME", "Name tag of the instance (default: norv_tuto_instance)",
     kByAll, &check_filter_value},
    {"--credentials-file", "CREDENTIALS_FILE_PATH", "PATH",
     "file holding the access key pair (default: rootkey.csv)", kByAll, nullptr},
};

constexpr const char kDescription[] =
    "Set up, show and remove a small EC2 machine: a key pair, a security group "
    "open on TCP 22 and 8080, and one tagged t2.micro instance.";

constexpr const char kEpilog[] =
    "Without a command, skyrig runs `up`. Exit status: 0 done, 1 failed or "
    "confirmation refused, 2 usage error or destroy without a terminal and "
    "without --yes, 130 interrupted.";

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
// --help lists the commands in this order. parse_arguments() makes a sub-parser for each entry and
// command_named() searches the same list, so a new command has to be entered here.
constexpr const Command* kCommands[] = {&kUp, &kStatus, &kDestroy};

// The options a command takes, also before the command name.  SUPPRESS keeps
// an option a sub-parser was not given from overwriting the one given before.
Ref setting_options(Handle argparse, unsigned uses) {
    Ref suppress = attr(argparse, "SUPPRESS");
    // This parser only lends its options through `parents`. It has no -h because that would clash
    // with the -h of the parser that inherits from it.
    Ref parser = call(attr(argparse, "ArgumentParser"), {},
                      {{"add_help", Py_False}, {"allow_abbrev", Py_False}});
    Ref group = call_method(parser, "add_argument_group", {str("settings")});
    for (const SettingOption& setting : kSettingOptions) {
        if ((setting.uses & uses) == 0) continue;
        // A check is wrapped as a Python callable that argparse runs on the value while parsing;
        // None as the type leaves the text as it is.
        Ref type = setting.check ? require(PyCFunction_New(setting.check, nullptr)) : Ref::none();
        call_method(group, "add_argument", {str(setting.flag)},
                    {{"dest", str(setting.dest)},
                     {"metavar", str(setting.metavar)},
                     {"default", suppress},
                     {"type", type},
                     {"help", str(setting.help)}});
    }
    // With the suppressed default, `debug` is absent from the namespace unless given, so `skyrig
    // --debug status` keeps the flag after the status sub-parser has run.
    call_method(group, "add_argument", {str("--debug")},
                {{"action", str("store_true")},
                 {"default", suppress},
                 {"help", str("on failure, print the full traceback instead of a short message")}});
    return parser;
}

// Each command gets a fresh options parser with its own subset, so `skyrig status --image-id X` is
// turned down by argparse itself. allow_abbrev has to be repeated because `parents` passes on the
// options, not that setting.
Ref add_command(Handle argparse, Handle commands, const Command& command) {
    return call_method(commands, "add_parser", {str(command.name)},
                       {{"help", str(command.help)},
                        {"description", str(command.description)},
                        {"allow_abbrev", Py_False},
                        {"parents", list_of({setting_options(argparse, command.uses)})}});
}

const Command& command_named(Handle name) {
    for (const Command* command : kCommands) {
        if (PyUnicode_CompareWithASCIIString(name.get(), command->name) == 0) return *command;
    }
    return kUp;
}

// What argparse cannot check per option: an option given before the command
// name that this command does not use, and the region, whose check loads
// botocore's endpoint data and so waits until --help had its chance.
void check_parsed(Handle parsers, Handle args) {
    const Command& command = command_named(command_name(args));
    // The parser that took the command name, or the top one without a name.
    Ref given = option(args, "command");
    // Errors are reported by the parser that read the command, so the usage text printed with the
    // message is the matching one; parse_arguments() stores the top parser under the empty key.
    Ref parser = item(parsers, given && given.get() != Py_None ? command.name : "");
    for (const SettingOption& setting : kSettingOptions) {
        // Such an option came in through the top parser: in `skyrig --image-id X status` the row
        // has bit 1 and status has bit 2, so 1 & 2 is 0, IMAGE_ID is present and the command line
        // is refused. error() raises SystemExit, which leaves the loop as PyErrorSet.
        if ((setting.uses & command.uses) != 0 || !option(args, setting.dest)) continue;
        call_method(parser, "error",
                    {format("argument %s: skyrig %s does not use it", setting.flag, command.name)});
    }
    if (Ref region = option(args, "REGION_NAME")) {
        Ref problem = region_problem(region);
        if (problem.get() != Py_None) {
            call_method(parser, "error", {format("argument --region: %S", problem.get())});
        }
    }
}

}  // namespace

// The top parser accepts every setting, as the command is not known yet when options before its
// name are read. check_parsed() must follow parse_args(); by then --help and --version have
// already left through SystemExit.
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
    Ref commands = call_method(parser, "add_subparsers",
                               {}, {{"dest", str("command")},
                                    {"metavar", str("COMMAND")},
                                    {"title", str("commands")}});
    Ref parsers = require(PyDict_New());
    require_status(PyDict_SetItemString(parsers.get(), "", parser.get()));
    for (const Command* command : kCommands) {
        Ref sub = add_command(argparse, commands, *command);
        require_status(PyDict_SetItemString(parsers.get(), command->name, sub.get()));
    }
    // --json and --yes are each added to a single sub-parser and keep the ordinary False default,
    // so they exist in the namespace only under their own command.
    Ref status = item(parsers, "status");
    call_method(status, "add_argument", {str("--json")},
                {{"action", str("store_true")}, {"help", str("print one JSON object instead of text")}});
    call_method(item(parsers, "destroy"), "add_argument", {str("--yes")},
                {{"action", str("store_true")},
                 {"help", str("do not ask for confirmation (needed without a terminal)")}});
    Ref args = call_method(parser, "parse_args");
    check_parsed(parsers, args);
    return args;
}

Ref command_name(Handle args) {
    Ref command = option(args, "command");
    return command && command.get() != Py_None ? command : str("up");
}

// Settings not given are left alone and keep the module's value. The test is for a reference, not
// for truth, so an empty text that got through parsing is applied too.
void apply_settings(Handle skyrig, Handle args) {
    for (const SettingOption& setting : kSettingOptions) {
        if (Ref value = option(args, setting.dest)) set_attr(skyrig, setting.dest, value);
    }
}

// Settings come in table order and before the command name, where the top parser takes them all.
// With --tag "my box" and then --region us-west-2 given, and `command` as status, the result is:
// skyrig --region us-west-2 --tag 'my box' status. --debug is not carried over.
Ref command_line(Handle args, const char* command) {
    Ref quote = attr(import("shlex"), "quote");
    Ref words = list_of({str("skyrig")});
    for (const SettingOption& setting : kSettingOptions) {
        Ref value = option(args, setting.dest);
        if (!value) continue;
        require_status(PyList_Append(words.get(), str(setting.flag).get()));
        require_status(PyList_Append(words.get(), call(quote, {value}).get()));
    }
    require_status(PyList_Append(words.get(), str(command).get()));
    return call_method(str(" "), "join", {words});
}

}  // namespace skyrig::cli
