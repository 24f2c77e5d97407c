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
    "2 usage error or refused confirmation, 130 interrupted.";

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
