// A failure as two lines on standard error: what went wrong, in the terms of
// the settings in force, and what to do where the cause is known.  Nothing of
// the credentials file's content is ever shown.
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

// Whether the credentials reader raised it: its traceback passes through the
// reader's entry.  The module names the code of an entry "skyrig." and the
// function's qualified name (SKYRIG_ENTRY_NAMES, module/function.h): a change
// there changes the name looked for here.
bool raised_by_reader(Handle error) {
    Ref entry = attr(error, "__traceback__");
    while (!is_none(entry)) {
        Ref function = attr(attr(attr(entry, "tb_frame"), "f_code"), "co_name");
        if (is_str(function, "skyrig.read_credentials_file")) return true;
        entry = attr(entry, "tb_next");
    }
    return false;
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

void report_failure(Handle error, Handle skyrig) {
    // Without the module (its import failed) no cause can be told.
    if (!skyrig) return report_other_failure(error);
    if (raised_by_reader(error) || is_credentials_form_error(error)) {
        report_reader_failure(error, Settings::of(skyrig).CREDENTIALS_FILE_PATH);
    } else if (is_instance(error, botocore_exception("ClientError"))) {
        report_client_error(error, Settings::of(skyrig));
    } else if (is_instance(error, botocore_exception("ConnectionError"))) {
        Ref endpoint = item_or_none(attr(error, "kwargs"), "endpoint_url");
        print_error(format("cannot reach the EC2 endpoint %S", endpoint.get()),
                    format("check the network connection and the region name %S",
                           Settings::of(skyrig).REGION_NAME.get()));
    } else {
        report_other_failure(error);
    }
}

}  // namespace skyrig::cli
