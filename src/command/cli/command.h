// The `skyrig` command line: its parser, its commands and how it reports a
// failure.
#pragma once

#include "command/cli/python.h"

namespace skyrig::cli {

// Exit status of the command.
enum Status : int {
    success = 0,
    failure = 1,
    refused = 2,  // as argparse's usage errors
    interrupted = 130,
};

// The parsed command line.  --help, --version and usage errors leave as the
// SystemExit that argparse raises.
Ref parse_arguments();

// Rebinds the module settings that options name.
void apply_settings(Handle skyrig, Handle args);

Status run_status(Handle skyrig, Handle args);
Status run_destroy(Handle skyrig, Handle args);

// The two lines of a failure: what went wrong and, when the cause is known,
// what to do about it.
void report_failure(Handle error, Handle skyrig);

// "skyrig: error: <what>", and the hint below it unless that is empty.
void print_error(Handle what, Handle hint = Handle());

// The plain error of a region without a default VPC, `why` in parentheses.
void report_no_default_vpc(Handle region, Handle why);

// Whether `error` is the credentials check's refusal of the values read.
bool is_credentials_form_error(Handle error);

// From here on, sys.stderr writes every occurrence of `secret` as "****".
void mask_in_stderr(Handle secret);

}  // namespace skyrig::cli
