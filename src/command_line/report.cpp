// A failure as two lines on standard error: what went wrong, in the terms of
// the settings in force, and what to do where the cause is known.  Nothing of
// the credentials file's content is ever shown.
#include <cerrno>

#include "command_line/account.h"
#include "command_line/commands.h"

namespace skyrig::cli {

namespace {

constexpr const char kFileForm[] =
    "it needs two lines, AWSAccessKeyId=<access key id> and AWSSecretKey=<secret access key> "
    "(the key file the AWS console offers), or pass --credentials-file PATH";

// Error codes by which the service refuses the keys themselves.
constexpr const char* kKeysRefused[] = {
    "AuthFailure",         "InvalidClientTokenId",  "SignatureDoesNotMatch",
    "InvalidAccessKeyId",  "UnrecognizedClientException", "IncompleteSignature",
    "MissingAuthenticationToken", "ExpiredToken", "RequestExpired", "OptInRequired",
};
constexpr const char* kMissingPermission[] = {"UnauthorizedOperation", "AccessDenied",
                                              "AccessDeniedException"};
constexpr const char* kUnknownImage[] = {"InvalidAMIID.NotFound", "InvalidAMIID.Malformed",
                                         "InvalidAMIID.Unavailable"};
constexpr const char* kNoDefaultVpc[] = {"VPCIdNotSpecified", "MissingInput"};
constexpr const char* kNoCapacity[] = {"InsufficientInstanceCapacity"};
constexpr const char* kQuotaReached[] = {"InstanceLimitExceeded", "VcpuLimitExceeded"};
constexpr const char* kTypeNotOffered[] = {"Unsupported", "InvalidParameterCombination"};

// The header row of the access key file the AWS console offers for download.
constexpr const char kConsoleCsvHeader[] = "access key id,secret access key";

template <std::size_t N>
bool one_of(Handle code, const char* const (&codes)[N]) {
    for (const char* candidate : codes) {
        if (is_str(code, candidate)) return true;
    }
    return false;
}

Ref botocore_exception(const char* name) {
    return attr(import("botocore.exceptions"), name);
}

// Whether the module's function `entry` ("skyrig.read_credentials_file") was
// on the way of the error: its traceback passes through that entry.  The
// module names the code of an entry "skyrig." and the function's qualified
// name (SKYRIG_ENTRY_NAMES, module/function.h): a change there changes the
// names looked for here.
bool raised_in(Handle error, const char* entry_name) {
    Ref entry = attr(error, "__traceback__");
    while (!is_none(entry)) {
        Ref function = attr(attr(attr(entry, "tb_frame"), "f_code"), "co_name");
        if (is_str(function, entry_name)) return true;
        entry = attr(entry, "tb_next");
    }
    return false;
}

// Whether the file starts with the console's CSV header row.  Only that row
// is read and compared, so nothing of the keys can reach a message.
bool is_console_csv(Handle path) {
    Ref opened = try_call(attr(import("builtins"), "open"), {path, str("rb")}, {});
    if (!opened) {
        clear_error_of({PyExc_OSError});
        return false;
    }
    Ref line = try_call(attr(opened, "readline"), {integer(sizeof kConsoleCsvHeader + 8)}, {});
    call_method(opened, "close");
    if (!line) {
        clear_error_of({PyExc_OSError});
        return false;
    }
    Ref text = call_method(line, "decode", {str("utf-8-sig"), str("replace")});
    return is_str(call_method(call_method(text, "strip"), "lower"), kConsoleCsvHeader);
}

Ref absolute(Handle path) {
    return call_method(import("os.path"), "abspath", {path});
}

void report_reader_failure(Handle error, Handle path) {
    if (is_instance(error, PyExc_FileNotFoundError)) {
        print_error(format("no credentials file at %S", absolute(path).get()),
                    concat(str("create it with the account's access key pair: "), str(kFileForm)));
    } else if (is_instance(error, PyExc_OSError)) {
        Ref reason = attr(error, "strerror");
        if (is_none(reason)) reason = str("it cannot be opened");
        print_error(format("cannot read the credentials file %S: %S", absolute(path).get(),
                           reason.get()),
                    str("make it a readable file, or pass --credentials-file PATH"));
    } else if (is_console_csv(path)) {
        print_error(format("the credentials file %S is the CSV file of access keys that the AWS "
                           "console offers (a header row \"Access key ID,Secret access key\" "
                           "and a row of values)",
                           absolute(path).get()),
                    str("write its two values on two lines instead: AWSAccessKeyId=<the Access "
                        "key ID> and AWSSecretKey=<the Secret access key>"));
    } else {
        print_error(format("the credentials file %S is not of the expected form",
                           absolute(path).get()),
                    str(kFileForm));
    }
}

// error.response["Error"][field] when it is a str, else `fallback`.
Ref error_field_or(Handle error, const char* field, const char* fallback) {
    Ref value = error_field(error, name(field));
    return value ? value : str(fallback);
}

void report_client_error(Handle error, const Settings& settings) {
    Ref code = error_field_or(error, "Code", "unknown error code");
    Ref operation = attr(error, "operation_name");
    Handle region = settings.REGION_NAME;
    if (one_of(code, kKeysRefused)) {
        print_error(format("the service refused the access keys (%S on %S)", code.get(),
                           operation.get()),
                    format("check the key pair in %S: the id and secret of an active access key "
                           "of the account",
                           settings.CREDENTIALS_FILE_PATH.get()));
    } else if (one_of(code, kMissingPermission)) {
        print_error(format("these keys may not call %S (%S)", operation.get(), code.get()),
                    format("grant the permission ec2:%S to the user or role of the keys",
                           operation.get()));
    } else if (one_of(code, kUnknownImage)) {
        print_error(format("the machine image %S is not known in region %S (%S)",
                           settings.IMAGE_ID.get(), region.get(), code.get()),
                    format("images are per region: pass --image-id with an image of %S",
                           region.get()));
    } else if (one_of(code, kNoDefaultVpc)) {
        report_no_default_vpc(region, format("%S on %S", code.get(), operation.get()));
    } else if (one_of(code, kNoCapacity)) {
        print_error(format("region %S has no free capacity for a t2.micro instance right now "
                           "(%S on %S)",
                           region.get(), code.get(), operation.get()),
                    str("try again later, or pass --region with another region (and --image-id "
                        "with an image of that region)"));
    } else if (one_of(code, kQuotaReached)) {
        print_error(format("the account's quota of running instances in region %S is used up "
                           "(%S on %S)",
                           region.get(), code.get(), operation.get()),
                    format("terminate instances you no longer need, or ask for a higher quota in "
                           "the Service Quotas console (Amazon EC2, \"Running On-Demand Standard "
                           "instances\") for region %S",
                           region.get()));
    } else if (one_of(code, kTypeNotOffered)) {
        print_error(format("region %S does not offer a t2.micro instance with image %S (%S on "
                           "%S: %S)",
                           region.get(), settings.IMAGE_ID.get(), code.get(), operation.get(),
                           error_field_or(error, "Message", "no message").get()),
                    str("pass --region with a region that offers t2.micro, and --image-id with "
                        "an image of that region"));
    } else {
        Ref message = error_field_or(error, "Message", "no message");
        print_error(format("%S was refused: %S: %S", operation.get(), code.get(), message.get()),
                    str("run again with --debug for the full traceback"));
    }
}

// Its type and message, for a failure whose cause is not known.
void report_other_failure(Handle error) {
    Ref type_name = attr(reinterpret_cast<PyObject*>(Py_TYPE(error.get())), "__name__");
    print_error(format("%S: %S", type_name.get(), error.get()),
                str("run again with --debug for the full traceback"));
}

// `what` has one %S, for the endpoint's URL.
void report_unreachable(const char* what, Handle error, const Settings& settings) {
    Ref endpoint = item_or_none(attr(error, "kwargs"), "endpoint_url");
    print_error(format(what, endpoint.get()),
                format("check the network connection and the region name %S",
                       settings.REGION_NAME.get()));
}

struct SaveCause {
    int number;
    const char* cause;
    const char* hint;
};

constexpr const char kWritableFolder[] =
    "run skyrig in a folder you may write to, or make this one writable";

constexpr SaveCause kSaveCauses[] = {
    {ENOENT, "no such folder", "run skyrig in a folder that exists"},
    {ENOTDIR, "no such folder", "run skyrig in a folder that exists"},
    {EISDIR, "a directory has that name", "move the directory away, or pass --key-name NAME"},
    {EACCES, "no permission to write in this folder", kWritableFolder},
    {EPERM, "no permission to write in this folder", kWritableFolder},
    {ENOSPC, "the disk is full", "free some space on the disk"},
    {EDQUOT, "the disk quota is used up", "free some space on the disk"},
    {EROFS, "the filesystem is read-only", kWritableFolder},
};

// The run deleted the key pair again after the failure (had that failed, its
// own error would have come out instead): only the save is to be redone.
// The error names the temporary file, which means nothing to the user.
void report_key_file_failure(Handle error, const Settings& settings) {
    Ref number = attr(error, "errno");
    const long value = PyLong_Check(number.get()) ? long_of(number) : 0;
    Ref cause;
    const char* hint = kWritableFolder;
    for (const SaveCause& known : kSaveCauses) {
        if (known.number == value) {
            cause = str(known.cause);
            hint = known.hint;
        }
    }
    if (!cause) {
        cause = attr(error, "strerror");
        if (!PyUnicode_Check(cause.get())) cause = str("it cannot be written");
    }
    print_error(format("cannot save the private key to %S.pem: %S; the new key pair \"%S\" was "
                       "deleted again, so nothing is left half made",
                       settings.KEY_NAME.get(), cause.get(), settings.KEY_NAME.get()),
                format("%s, then run skyrig again: it creates a fresh key pair", hint));
}

}  // namespace

Ref client_error_code(Handle error) {
    if (!is_instance(error, botocore_exception("ClientError"))) return Ref::none();
    Ref code = error_code(error);
    return code ? code : Ref::none();
}

void print_error(Handle what, Handle hint) {
    print_to_stderr(concat(str("skyrig: error: "), what));
    if (hint) print_to_stderr(concat(str("skyrig: "), hint));
}

void report_no_default_vpc(Handle region, Handle why) {
    print_error(format("region %S has no default VPC (%S)", region.get(), why.get()),
                format("create one with `aws ec2 create-default-vpc --region %S`, or pass "
                       "--region with a region that has one",
                       region.get()));
}

namespace {

// Tells a failure of a known cause; false for any other.
bool report_known_failure(Handle error, Handle skyrig) {
    if (raised_in(error, "skyrig.read_credentials_file") || is_credentials_form_error(error)) {
        report_reader_failure(error, Settings::of(skyrig).CREDENTIALS_FILE_PATH);
    } else if (is_instance(error, botocore_exception("ClientError"))) {
        report_client_error(error, Settings::of(skyrig));
    } else if (is_instance(error, botocore_exception("ReadTimeoutError")) ||
               is_instance(error, botocore_exception("ConnectTimeoutError"))) {
        report_unreachable("no answer from the EC2 endpoint %S", error, Settings::of(skyrig));
    } else if (is_instance(error, botocore_exception("ConnectionError"))) {
        report_unreachable("cannot reach the EC2 endpoint %S", error, Settings::of(skyrig));
    } else if (is_instance(error, PyExc_OSError) &&
               !is_instance(error, botocore_exception("BotoCoreError")) &&
               raised_in(error, "skyrig.create_instance")) {
        // The run's only file is the key file (some of the SDK's errors are
        // OSErrors too, hence the tests before).
        report_key_file_failure(error, Settings::of(skyrig));
    } else {
        return false;
    }
    return true;
}

}  // namespace

void report_failure(Handle error, Handle skyrig) {
    if (!skyrig || !report_known_failure(error, skyrig)) report_other_failure(error);
}

}  // namespace skyrig::cli
