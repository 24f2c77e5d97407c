// read_credentials_file(): the access key pair from the first two rows of the
// credentials file, split at "=".
#include "module/constants.h"
#include "module/entries.h"
#include "module/process.h"

namespace skyrig {

namespace {

class ReadCredentialsFile : public Body {
public:
    using Body::Body;

    Ref run() {
        print(text.getting_credentials);
        Ref path = global(names.CREDENTIALS_FILE_PATH);
        Ref file = call(process::builtin_open, {path});
        with(file, [&](Handle opened) {
            csvfile = Ref::borrow(opened);
            Ref reader = attr(global(names.csv), names.reader);
            Ref rows = call(reader, {csvfile}, {{names.delimiter, text.equals_sign}});
            read_csv = list(rows);
            Ref credentials_class = global(names.Credentials);
            Ref access_key_id = item(item(read_csv, numbers.zero), numbers.one);
            Ref secret_access_key = item(item(read_csv, numbers.one), numbers.one);
            new_credentials = call(credentials_class, {access_key_id, secret_access_key});
        });
        print(text.ok);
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
