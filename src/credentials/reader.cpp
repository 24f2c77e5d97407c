// read_credentials_file(): the access key pair from the first two rows of the
// credentials file, split at "=".
#include "module/constants.h"
#include "module/entries.h"
#include "module/process.h"

namespace skyrig {

namespace {

// The Python function's locals are members here, empty until assigned, so that bound() can tell
// whether a step was reached.
class ReadCredentialsFile : public Body {
public:
    using Body::Body;

    Ref run() {
        print(py_text.getting_credentials);
        Ref path = global(py_name.CREDENTIALS_FILE_PATH);
        Ref file = call(process::builtin_open, {path});
        with(file, [&](Handle opened) {
            csvfile = Ref::borrow(opened);
            Ref reader = attr(global(py_name.csv), py_name.reader);
            Ref rows = call(reader, {csvfile}, {{py_name.delimiter, py_text.equals_sign}});
            // The csv reader takes rows from the file as it is iterated, so the list must be made
            // before the context closes the file.
            read_csv = list(rows);
            Ref credentials_class = global(py_name.Credentials);
            // Second field of the first row: a row `id=abc` splits into "id" and "abc", and index
            // 1 picks "abc".
            Ref access_key_id = item(item(read_csv, py_int.zero), py_int.one);
            Ref secret_access_key = item(item(read_csv, py_int.one), py_int.one);
            new_credentials = call(credentials_class, {access_key_id, secret_access_key});
        });
        print(py_text.ok);
        // An __exit__ that suppresses an exception lets control arrive here with no credentials
        // assigned; bound() then raises UnboundLocalError.
        return Ref::borrow(bound(new_credentials, "new_credentials"));
    }

private:
    Ref csvfile;
    Ref read_csv;
    Ref new_credentials;
};

constexpr char kDoc[] = "\n    Read credentials from file\n    :return: Credentials object\n    ";

}  // namespace

constexpr Entry entries::read_credentials_file = {
    SKYRIG_ENTRY_NAMES("", "read_credentials_file"),
    Convention::no_arguments,
    kDoc,
    {},
    {"csvfile", "read_csv", "new_credentials"},
    __LINE__,
    enter_no_arguments<ReadCredentialsFile>,
};

}  // namespace skyrig
