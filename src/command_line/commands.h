// The `skyrig` command line: its parser, its commands and how it reports a
// failure.
#pragma once

#include "module/operations.h"

namespace skyrig::cli {

// Exit status of the command.
enum class ExitStatus : int {
    success = 0,
    failure = 1,
    refused = 2,  // as argparse's usage errors
    interrupted = 130,  // 128 + SIGINT, as a shell reports it
};

// The parsed command line.  --help, --version and usage errors leave as the
// SystemExit that argparse raises.
Ref parse_arguments();

// Whether the flag option `dest` was given.  A flag no parser of the command
// defines, or one SUPPRESS kept out of the namespace, counts as not given.
bool flag_given(Handle args, const char* dest);

// The command the arguments name: "up" when none is given.
Ref command_name(Handle args);

// Rebinds the module settings that options name.
void apply_settings(Handle skyrig, Handle args);

// "skyrig" with every setting option that was given, each value quoted for a
// shell, then `command`: pasted, it acts on the same resources.
Ref command_line(Handle args, const char* command);

// Checks of option values before anything is sent (checks.cpp).  The first
// two are argparse `type` functions, raising ArgumentTypeError.
extern PyMethodDef check_key_name;
extern PyMethodDef check_filter_value;
// Why `region` is no region botocore knows, naming the closest known ones, or
// None when it is one.
Ref region_problem(Handle region);
// Makes the parser answer an unknown command name with the closest ones.
void suggest_commands(Handle parser);

// skyrig.main(), noting in `launched` the instances the run launches and has
// not tagged yet (launches.cpp).
void run_watching_launches(Handle skyrig, Ref& launched);
// The line for instances a run launched and left untagged, if there are any.
void report_untagged(Handle skyrig, Handle launched);

ExitStatus run_status(Handle skyrig, Handle args);
ExitStatus run_destroy(Handle skyrig, Handle args);
ExitStatus run_ssh(Handle skyrig, Handle args);
ExitStatus run_ssh_config(Handle skyrig, Handle args);

// The two lines of a failure: what went wrong and, when the cause is known,
// what to do about it.
void report_failure(Handle error, Handle skyrig);

// The code of a botocore ClientError, or None for any other exception and
// for a ClientError that carries no readable code.
Ref client_error_code(Handle error);

// "skyrig: error: <what>", and the hint below it unless that is empty.
void print_error(Handle what, Handle hint = Handle());

// The plain error of a region without a default VPC, `why` in parentheses.
void report_no_default_vpc(Handle region, Handle why);

// Whether `error` is the credentials check's refusal of the values read.
bool is_credentials_form_error(Handle error);

// From here on, sys.stderr writes every occurrence of `secret` as "****".
void mask_in_stderr(Handle secret);

}  // namespace skyrig::cli
