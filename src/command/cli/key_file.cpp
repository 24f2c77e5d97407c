/*
 * Reads private key files, tells whether one fits the public key an account holds, and finds keys
 * left under other names. Content travels from read_key_file, as bytes or None, into derived_key,
 * on which the fit test and the search for leftovers both rest. KeyPairReports is separate: hold()
 * installs hold_report as sys.unraisablehook, matching reports gather in a list, say() prints them
 * and the destructor brings the earlier hook back. So hold() has to run before the work it listens
 * to.
 */
#include "command/cli/key_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "command/cli/account.h"
#include "command/cli/private_key.h"
#include "module/errors.h"

namespace skyrig::cli {

namespace {

// Far above any key this command reads (a 16384-bit RSA key is about 12 KiB).
constexpr std::size_t kLargestKeyFile = 1 << 16;

// The name part of a new key file: ".skyrig-", 16 hex digits, ".tmp".
constexpr std::string_view kNewFilePrefix = ".skyrig-";
constexpr std::string_view kNewFileSuffix = ".tmp";
constexpr std::size_t kNewFileDigits = 16;

// How the module names a key pair it could not delete again, in the object
// of its report to sys.unraisablehook.
constexpr std::string_view kReportHead = "the key pair \"";
// These pieces must match the module's wording to the letter, since say_report cuts its text at
// them: `the key pair "web", whose private key is in web.pem` gives the name web and the file
// web.pem.
constexpr std::string_view kNoKeyTail = "\", which has no saved private key";
constexpr std::string_view kKeyInFileMiddle = "\", whose private key is in ";

// The view points into a buffer owned by the str object, so `text` must outlive it.
std::string_view utf8(Handle text) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text.get(), &size);
    if (data == nullptr) throw_error_set();
    return {data, static_cast<std::size_t>(size)};
}

Ref from_utf8(std::string_view text) {
    return require(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

std::optional<keys::PublicKey> derived_key(Handle content) {
    // None, as read_key_file gives for a file it would not read, ends here, so callers need no
    // test of their own.
    if (!PyBytes_Check(content.get())) return std::nullopt;
    return keys::public_key_of_private_key(
        {PyBytes_AS_STRING(content.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(content.get()))});
}

bool is_new_key_file_name(std::string_view name) {
    // The length is compared first: it keeps the subtraction below from wrapping and fixes the
    // digits' place. 8 + 16 + 4 makes 28 characters.
    if (name.size() != kNewFilePrefix.size() + kNewFileDigits + kNewFileSuffix.size() ||
        name.substr(0, kNewFilePrefix.size()) != kNewFilePrefix ||
        name.substr(name.size() - kNewFileSuffix.size()) != kNewFileSuffix) {
        return false;
    }
    std::string_view digits = name.substr(kNewFilePrefix.size(), kNewFileDigits);
    return std::all_of(digits.begin(), digits.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    });
}

// "{base}.~N~", N a number from 1 up.
bool is_kept_name(std::string_view name, std::string_view base) {
    // The 4 are ".~", one digit and "~". For base "web.pem" (7) and name "web.pem.~12~" (12), the
    // number starts at 9 and has 12 - 7 - 3 = 2 characters; "web.pem.~0~" and "web.pem.~01~" are
    // refused for their leading zero.
    if (name.size() < base.size() + 4 || name.substr(0, base.size()) != base ||
        name.substr(base.size(), 2) != ".~" || name.back() != '~') {
        return false;
    }
    std::string_view number = name.substr(base.size() + 2, name.size() - base.size() - 3);
    return !number.empty() && number.front() != '0' &&
           std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A descriptor closed on every way out.
class Descriptor {
public:
    explicit Descriptor(int fd) noexcept : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    // A copy would close the same number twice, perhaps after another open had been given it.
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const noexcept { return fd_; }

private:
    int fd_;
};

// The reason a deletion failed, for one line: the service's error code, or
// the exception's type.
Ref reason_of(Handle error) {
    Ref response = attr_if_any(error, "response");
    if (response && PyDict_Check(response.get())) {
        Ref details = get(response, "Error");
        if (PyDict_Check(details.get())) {
            Ref code = get(details, "Code");
            if (PyUnicode_Check(code.get())) return code;
        }
    }
    return attr(reinterpret_cast<PyObject*>(Py_TYPE(error.get())), "__name__");
}

// The hook while a run goes; `self` is (held reports, the hook before).
PyObject* hold_report(PyObject* self, PyObject* report) noexcept {
    // No C++ exception may pass through the interpreter's C frames; completes() turns one into
    // false, and the null return hands the Python error on.
    const bool done = completes([&] {
        Ref object = attr(report, "object");
        if (PyUnicode_Check(object.get())) {
            std::string_view text = utf8(object);
            if (text.substr(0, kReportHead.size()) == kReportHead) {
                Ref entry = require(PyTuple_Pack(2, object.get(), attr(report, "exc_value").get()));
                require_status(PyList_Append(PyTuple_GET_ITEM(self, 0), entry.get()));
                return;
            }
        }
        call(PyTuple_GET_ITEM(self, 1), {report});
    });
    if (!done) return nullptr;
    Py_RETURN_NONE;
}

// Static, because the function object keeps a pointer to this definition for its whole life.
PyMethodDef hold_report_method = {"skyrig_unraisablehook", hold_report, METH_O, nullptr};

void say_report(Handle object, Handle error) {
    std::string_view text = utf8(object).substr(kReportHead.size());
    Ref reason = reason_of(error);
    if (text.size() >= kNoKeyTail.size() &&
        text.substr(text.size() - kNoKeyTail.size()) == kNoKeyTail) {
        Ref name = from_utf8(text.substr(0, text.size() - kNoKeyTail.size()));
        complain(format("skyrig: the key pair \"%U\" could not be deleted again (%S), and nobody "
                        "has its private key: delete it with `skyrig destroy` or in the EC2 "
                        "console, else the next run reuses it and nobody can log in to its "
                        "instance",
                        name.get(), reason.get()));
        return;
    }
    const std::size_t middle = text.find(kKeyInFileMiddle);
    if (middle == std::string_view::npos) return;
    Ref name = from_utf8(text.substr(0, middle));
    Ref file = from_utf8(text.substr(middle + kKeyInFileMiddle.size()));
    Ref key_file = concat(name, str(".pem"));
    if (require_status(PyObject_RichCompareBool(file.get(), key_file.get(), Py_EQ))) {
        complain(format("skyrig: the key pair \"%U\" could not be deleted again (%S); its private "
                        "key is in %U",
                        name.get(), reason.get(), file.get()));
        return;
    }
    complain(format("skyrig: the key pair \"%U\" could not be deleted again (%S); its private key "
                    "is in %U: put it in place with: %U",
                    name.get(), reason.get(), file.get(), move_command(file, key_file).get()));
}

}  // namespace

// None stands for a file that cannot be opened, is not regular or is over the limit; a path that
// cannot be converted or an error from a signal handler throws instead. With `follow` false a
// symbolic link at the name is not opened.
Ref read_key_file(Handle path, bool follow) {
    PyObject* raw = nullptr;
    if (!PyUnicode_FSConverter(path.get(), &raw)) throw_error_set();
    Ref encoded = Ref::steal(raw);
    // Non-blocking, so that a FIFO put at the name cannot hang the command.
    const int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (follow ? 0 : O_NOFOLLOW);
    Descriptor fd(::open(PyBytes_AS_STRING(encoded.get()), flags));
    if (fd.get() < 0) return Ref::none();
    struct stat status {};
    // Asked of the open descriptor, so the checks hold for the very file read below, even if the
    // name is replaced meanwhile.
    if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
        static_cast<std::size_t>(status.st_size) > kLargestKeyFile) {
        return Ref::none();
    }
    // One byte more than allowed: a file that grew after fstat fills 65537 bytes and is refused as
    // too large instead of being cut short.
    std::string content(kLargestKeyFile + 1, '\0');
    std::size_t filled = 0;
    while (filled < content.size()) {
        const ssize_t got = ::read(fd.get(), &content[filled], content.size() - filled);
        if (got < 0 && errno == EINTR) {
            if (PyErr_CheckSignals() < 0) throw_error_set();
            continue;
        }
        if (got <= 0) break;
        filled += static_cast<std::size_t>(got);
    }
    Ref result = filled > kLargestKeyFile
                     ? Ref::none()
                     : require(PyBytes_FromStringAndSize(content.data(),
                                                         static_cast<Py_ssize_t>(filled)));
    std::fill(content.begin(), content.end(), '\0');
    return result;
}

// Has three answers: None when either key is missing or cannot be parsed, otherwise True or False.
// truth() takes None as false, so a plain test cannot tell the first from the last.
Ref key_file_fits(Handle content, Handle public_key) {
    if (!PyUnicode_Check(public_key.get())) return Ref::none();
    std::optional<keys::PublicKey> derived = derived_key(content);
    if (!derived) return Ref::none();
    std::optional<keys::PublicKey> account = keys::parse_public_key(utf8(public_key));
    if (!account) return Ref::none();
    return boolean(*derived == *account);
}

bool holds_private_key(Handle content) {
    return derived_key(content).has_value();
}

std::vector<LeftoverKeyFile> leftover_key_files(Handle key_file, Handle public_key) {
    Ref split = call_method(import("os.path"), "split", {key_file});
    Ref folder = Ref::borrow(PyTuple_GET_ITEM(split.get(), 0));
    std::string base(utf8(PyTuple_GET_ITEM(split.get(), 1)));
    Ref names;
    try {
        // An empty folder part means the current directory, which listdir needs spelt as "."; the
        // join below still uses the empty part, so paths come out as bare names.
        names = call_method(import("os"), "listdir", {truth(folder) ? folder : str(".")});
    } catch (const PyErrorSet&) {
        if (!PyErr_ExceptionMatches(PyExc_OSError)) throw;
        PyErr_Clear();
        return {};
    }
    // listdir promises no order. Sorting is by text, so "web.pem.~10~" comes before "web.pem.~2~".
    require_status(PyList_Sort(names.get()));
    std::vector<LeftoverKeyFile> found;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names.get()); ++i) {
        Handle name = PyList_GET_ITEM(names.get(), i);
        if (!PyUnicode_Check(name.get())) continue;
        const bool kept = is_kept_name(utf8(name), base);
        if (!kept && !is_new_key_file_name(utf8(name))) continue;
        Ref path = call_method(import("os.path"), "join", {folder, name});
        Ref content = read_key_file(path, false);
        if (!holds_private_key(content)) continue;
        found.push_back({path, key_file_fits(content, public_key), kept});
    }
    return found;
}

Ref move_command(Handle from, Handle to) {
    Ref shlex = import("shlex");
    // Quoting keeps a name with spaces or shell characters one word: mv 'web.pem.~1~' web.pem.
    return format("mv %S %S", call_method(shlex, "quote", {from}).get(),
                  call_method(shlex, "quote", {to}).get());
}

void warn_unless_key_file_fits(Handle skyrig) {
    try {
        Settings settings = Settings::of(skyrig);
        Ref key_pair = find_key_pair(ec2_client(skyrig, settings), settings.key_name);
        if (key_pair.get() == Py_None) return;
        Ref public_key = get(key_pair, "PublicKey");
        // Without the service's public key there is nothing to compare.
        if (!PyUnicode_Check(public_key.get())) return;
        // A file that is missing, unreadable or no private key gives None, which counts as no fit
        // and leads to the same warning as a wrong key.
        if (truth(key_file_fits(read_key_file(settings.key_file()), public_key))) return;
        complain(format("skyrig: warning: no key file here fits the key pair \"%S\" in %S, so ssh "
                        "will not get in with it",
                        settings.key_name.get(), settings.region.get()));
        complain(str("skyrig: its private key is only where the run that created the key pair "
                     "saved it; or run `skyrig destroy`, then `skyrig` again for a fresh key pair"));
    } catch (const PyErrorSet&) {
        // KeyboardInterrupt and SystemExit do not derive from Exception, so they pass on; ordinary
        // errors of this check become a warning.
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
        PendingError error = PendingError::take();
        Ref type_name = attr(reinterpret_cast<PyObject*>(error.type()), "__name__");
        complain(format("skyrig: warning: could not check that the key file fits the key pair: "
                        "%S: %S",
                        type_name.get(), error.value().get()));
    }
}

KeyPairReports::~KeyPairReports() {
    if (!previous_) return;
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    // The object may go while a Python error is pending; it is set aside so that restoring the
    // hook can neither clear nor replace it.
    PyErr_Fetch(&type, &value, &traceback);
    if (PySys_SetObject("unraisablehook", previous_.get()) < 0) PyErr_Clear();
    PyErr_Restore(type, value, traceback);
}

void KeyPairReports::hold() {
    Ref previous = attr(import("sys"), "unraisablehook");
    held_ = list_of({});
    // The hook's `self` and held_ name the same list, so reports added by the hook show up in
    // say().
    Ref self = require(PyTuple_Pack(2, held_.get(), previous.get()));
    Ref hook = require(PyCFunction_New(&hold_report_method, self.get()));
    require_status(PySys_SetObject("unraisablehook", hook.get()));
    // Last, because the destructor reads previous_ as the sign that the hook was replaced.
    previous_ = std::move(previous);
}

void KeyPairReports::say() const noexcept {
    // Without hold() there is nothing to print. The list is not emptied below, so a second call
    // would print the lines again.
    if (!held_) return;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(held_.get()); ++i) {
        Handle entry = PyList_GET_ITEM(held_.get(), i);
        // The failure itself is already told: a line that cannot be made
        // is left out rather than replacing it.
        if (!completes([&] {
                say_report(PyTuple_GET_ITEM(entry.get(), 0), PyTuple_GET_ITEM(entry.get(), 1));
            })) {
            PyErr_Clear();
        }
    }
}

}  // namespace skyrig::cli
