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

// Rebinds the module settings that options name.
void apply_settings(Handle skyrig, Handle args);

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
