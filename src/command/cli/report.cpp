// A failure as two lines on standard error: what went wrong, in the terms of
// the settings in force, and what to do where the cause is known.  Nothing of
// the credentials file's content is ever shown.
#include <cerrno>

#include "command/cli/command.h"
#include "module/errors.h"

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

// The match is exact and case-sensitive. The array's length comes from its type, so a code added
// to a list needs no count changed. `code` must be a str, which error_field() makes sure of.
template <std::size_t N>
bool one_of(Handle code, const char* const (&codes)[N]) {
    for (const char* candidate : codes) {
        if (PyUnicode_CompareWithASCIIString(code.get(), candidate) == 0) return true;
    }
    return false;
}

// Looks the class up by name at each call, so this file needs nothing of botocore until a failure
// has to be told. Subclasses match too, which is why the order of the tests in report_failure()
// matters.
bool is_instance(Handle error, const char* module, const char* name) {
    Ref type = attr(import(module), name);
    return PyErr_GivenExceptionMatches(error.get(), type.get());
}

// Whether the module's function `entry` ("skyrig.read_credentials_file") was
// on the way of the error: its traceback passes through that entry.
bool raised_in(Handle error, const char* entry) {
    // Walks from the outermost frame to the one that raised. The names compared include the
    // `skyrig.` prefix, so a Python function with the same bare name does not match. An error
    // without a traceback gives false.
    Ref tb = attr(error, "__traceback__");
    while (tb.get() != Py_None) {
        Ref name = attr(attr(attr(tb, "tb_frame"), "f_code"), "co_name");
        if (PyUnicode_CompareWithASCIIString(name.get(), entry) == 0) return true;
        tb = attr(tb, "tb_next");
    }
    return false;
}

// Whether the file starts with the console's CSV header row.  Only that row
// is read and compared, so nothing of the keys can reach a message.
bool is_console_csv(Handle path) {
    Ref head;
    const bool read = completes([&] {
        Ref file = call(attr(import("builtins"), "open"), {path, str("rb")});
        // The limit is 40 bytes: 31 for the header, 1 for the terminator that sizeof counts and 8
        // more, enough for a byte order mark of 3 and a line end of 2.
        Ref limit = require(PyLong_FromLong(sizeof kConsoleCsvHeader + 8));
        Ref line = Ref::steal(PyObject_CallMethod(file.get(), "readline", "O", limit.get()));
        Ref closed = call_method(file, "close");
        if (!line) throw_error_set();
        // A byte order mark is dropped, undecodable bytes are replaced rather than raised, and
        // strip and lower take away the line end and the capitals, so "Access key ID,Secret access
        // key" with CR LF compares equal to the constant.
        Ref text = call_method(line, "decode", {str("utf-8-sig"), str("replace")});
        head = call_method(call_method(text, "strip"), "lower");
    });
    if (!read) {
        // A file that cannot be read here only loses the special hint: the error is cleared and
        // the caller falls back to the general message about the form.
        PyErr_Clear();
        return false;
    }
    return PyUnicode_CompareWithASCIIString(head.get(), kConsoleCsvHeader) == 0;
}

// A relative setting such as rootkey.csv is shown with its folder, so the user sees where it was
// looked for; abspath does not need the file to exist.
Ref absolute(Handle path) {
    return call_method(import("os.path"), "abspath", {path});
}

// FileNotFoundError is a kind of OSError, so it is tested first. An error that is no OSError is
// taken to mean that the content did not fit; the CSV test then only picks the more helpful of two
// messages.
void report_reader_failure(Handle error, Handle path) {
    if (PyErr_GivenExceptionMatches(error.get(), PyExc_FileNotFoundError)) {
        print_error(format("no credentials file at %S", absolute(path).get()),
                    concat(str("create it with the account's access key pair: "), str(kFileForm)));
    } else if (PyErr_GivenExceptionMatches(error.get(), PyExc_OSError)) {
        Ref reason = attr(error, "strerror");
        if (reason.get() == Py_None) reason = str("it cannot be opened");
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
Ref error_field(Handle error, const char* field, const char* fallback) {
    // Each level is tested before the next is opened: a response that is no dict, a missing Error
    // or a value that is no str ends in `fallback`, so callers can compare and format the result
    // as a str without a test of their own.
    Ref response = attr(error, "response");
    Ref details = PyDict_Check(response.get()) ? get(response, "Error") : Ref::none();
    Ref value = PyDict_Check(details.get()) ? get(details, field) : Ref::none();
    return PyUnicode_Check(value.get()) ? value : str(fallback);
}

// The code picks the branch. The lists share no code; if one were added to two of them, the
// earlier branch would win. The settings are read from the module, so the messages name what the
// options set for this run. The error must be a ClientError, as response and operation_name are
// read without a test.
void report_client_error(Handle error, Handle skyrig) {
    Ref code = error_field(error, "Code", "unknown error code");
    Ref operation = attr(error, "operation_name");
    Ref region = attr(skyrig, "REGION_NAME");
    if (one_of(code, kKeysRefused)) {
        print_error(format("the service refused the access keys (%S on %S)", code.get(),
                           operation.get()),
                    format("check the key pair in %S: the id and secret of an active access key "
                           "of the account",
                           attr(skyrig, "CREDENTIALS_FILE_PATH").get()));
    } else if (one_of(code, kMissingPermission)) {
        // The operation name doubles as the permission's name: a refused DescribeInstances gives
        // the hint ec2:DescribeInstances.
        print_error(format("these keys may not call %S (%S)", operation.get(), code.get()),
                    format("grant the permission ec2:%S to the user or role of the keys",
                           operation.get()));
    } else if (one_of(code, kUnknownImage)) {
        print_error(format("the machine image %S is not known in region %S (%S)",
                           attr(skyrig, "IMAGE_ID").get(), region.get(), code.get()),
                    format("images are per region: pass --image-id with an image of %S",
                           region.get()));
    } else if (one_of(code, kNoDefaultVpc)) {
        print_error(format("region %S has no default VPC (%S on %S)", region.get(), code.get(),
                           operation.get()),
                    format("create one with `aws ec2 create-default-vpc --region %S`, or pass "
                           "--region with a region that has one",
                           region.get()));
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
                           region.get(), attr(skyrig, "IMAGE_ID").get(), code.get(),
                           operation.get(), error_field(error, "Message", "no message").get()),
                    str("pass --region with a region that offers t2.micro, and --image-id with "
                        "an image of that region"));
    } else {
        Ref message = error_field(error, "Message", "no message");
        print_error(format("%S was refused: %S: %S", operation.get(), code.get(), message.get()),
                    str("run again with --debug for the full traceback"));
    }
}

// `what` has one %S, for the endpoint's URL.
void report_unreachable(const char* what, Handle error, Handle skyrig) {
    // botocore's exceptions keep the values of their message in kwargs. get() gives None for an
    // endpoint that is not among them, where indexing would raise a second error inside the
    // report.
    Ref endpoint = call_method(attr(error, "kwargs"), "get", {str("endpoint_url")});
    print_error(format(what, endpoint.get()),
                format("check the network connection and the region name %S",
                       attr(skyrig, "REGION_NAME").get()));
}

// `cause` becomes the middle of the message and `hint` the start of the second line, so both are
// written without a capital or a full stop.
struct SaveCause {
    int number;
    const char* cause;
    const char* hint;
};

constexpr const char kWritableFolder[] =
    "run skyrig in a folder you may write to, or make this one writable";

const SaveCause kSaveCauses[] = {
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
void report_key_file_failure(Handle error, Handle skyrig) {
    Ref key_name = attr(skyrig, "KEY_NAME");
    Ref number = attr(error, "errno");
    // An OSError without an errno has None here; 0 is in no row, so it goes on to the strerror
    // text.
    const long value = PyLong_Check(number.get()) ? PyLong_AsLong(number.get()) : 0;
    Ref cause;
    const char* hint = kWritableFolder;
    for (const SaveCause& known : kSaveCauses) {
        if (known.number == value) {
            cause = str(known.cause);
            hint = known.hint;
        }
    }
    // An errno outside the table, EIO for instance, is told in the system's own words and keeps
    // the hint set above, about a writable folder.
    if (!cause) {
        cause = attr(error, "strerror");
        if (!PyUnicode_Check(cause.get())) cause = str("it cannot be written");
    }
    // With ENOSPC the second line reads: skyrig: free some space on the disk, then run skyrig
    // again: it creates a fresh key pair.
    print_error(format("cannot save the private key to %S.pem: %S; the new key pair \"%S\" was "
                       "deleted again, so nothing is left half made",
                       key_name.get(), cause.get(), key_name.get()),
                format("%s, then run skyrig again: it creates a fresh key pair", hint));
}

}  // namespace

// An empty `hint` leaves the second line out. Both must be str objects, as concat() adds them to
// one.
void print_error(Handle what, Handle hint) {
    complain(concat(str("skyrig: error: "), what));
    if (hint) complain(concat(str("skyrig: "), hint));
}

// The reader's errors are recognised by where they arose, the service's and the network's by
// class. Every branch but the last reads settings from the module, so an empty `skyrig`, after a
// failed import, goes straight to the last one, which needs nothing but the error itself.
void report_failure(Handle error, Handle skyrig) {
    if (skyrig && raised_in(error, "skyrig.read_credentials_file")) {
        report_reader_failure(error, attr(skyrig, "CREDENTIALS_FILE_PATH"));
    } else if (skyrig && is_instance(error, "botocore.exceptions", "ClientError")) {
        report_client_error(error, skyrig);
    } else if (skyrig && (is_instance(error, "botocore.exceptions", "ReadTimeoutError") ||
                          is_instance(error, "botocore.exceptions", "ConnectTimeoutError"))) {
        // ConnectTimeoutError is also a ConnectionError in botocore, so the timeouts must be
        // tested before the branch below, or that one would be told as an endpoint that cannot be
        // reached.
        report_unreachable("no answer from the EC2 endpoint %S", error, skyrig);
    } else if (skyrig && is_instance(error, "botocore.exceptions", "ConnectionError")) {
        report_unreachable("cannot reach the EC2 endpoint %S", error, skyrig);
    } else if (skyrig && PyErr_GivenExceptionMatches(error.get(), PyExc_OSError) &&
               !is_instance(error, "botocore.exceptions", "BotoCoreError") &&
               raised_in(error, "skyrig.create_instance")) {
        // The run's only file is the key file (some of the SDK's errors are
        // OSErrors too, hence the test before).
        report_key_file_failure(error, skyrig);
    } else {
        Ref type_name = attr(reinterpret_cast<PyObject*>(Py_TYPE(error.get())), "__name__");
        print_error(format("%S: %S", type_name.get(), error.get()),
                    str("run again with --debug for the full traceback"));
    }
}

}  // namespace skyrig::cli
