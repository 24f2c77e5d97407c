// The key pair stage: create the key pair, or take a duplicate refusal to
// mean it exists; a new key pair's private key goes to "{KEY_NAME}.pem".
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "module/process.h"
#include "provisioning/run.h"

namespace skyrig {

namespace {

// How many fresh names to try when the one picked is taken.  Names are
// random, so a taken one was planted or is a leftover; running out means
// the folder is not usable.
constexpr int kNameAttempts = 100;

// The name part after the folder: ".skyrig-", 16 hex digits from the
// kernel's random source, ".tmp".
constexpr char kTempPrefix[] = ".skyrig-";
constexpr char kTempSuffix[] = ".tmp";
constexpr std::size_t kRandomBytes = 8;
using TempName = char[sizeof kTempPrefix - 1 + 2 * kRandomBytes + sizeof kTempSuffix];

// /dev/urandom rather than getrandom(): every POSIX system has it, and so
// does every glibc the binary wheels are built for.
void random_bytes(unsigned char (&bytes)[kRandomBytes]) {
    int fd;
    do {
        fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        PyErr_SetFromErrnoWithFilename(PyExc_OSError, "/dev/urandom");
        throw_error_set();
    }
    std::size_t filled = 0;
    while (filled < sizeof bytes) {
        ssize_t got = ::read(fd, bytes + filled, sizeof bytes - filled);
        if (got > 0) {
            filled += static_cast<std::size_t>(got);
        } else if (got < 0 && errno == EINTR) {
            if (PyErr_CheckSignals() < 0) break;
        } else {
            if (got == 0) errno = EIO;  // a random source never ends
            PyErr_SetFromErrnoWithFilename(PyExc_OSError, "/dev/urandom");
            break;
        }
    }
    ::close(fd);
    if (filled < sizeof bytes) throw_error_set();
}

// The name as a C string in `out`.
void random_temp_name(TempName& out) {
    static constexpr char kDigits[] = "0123456789abcdef";
    unsigned char bytes[kRandomBytes];
    random_bytes(bytes);
    char* next = std::copy(kTempPrefix, kTempPrefix + sizeof kTempPrefix - 1, out);
    for (unsigned char byte : bytes) {
        *next++ = kDigits[byte >> 4];
        *next++ = kDigits[byte & 0xf];
    }
    std::copy(kTempSuffix, kTempSuffix + sizeof kTempSuffix, next);
}

}  // namespace

void CreateInstance::key_pair_stage() {
    except_client_error(
        [&] {
            print(text.creating_key_pair);
            Ref create_key_pair = attr(ec2, names.create_key_pair);
            return assigned(key_pair, try_call(create_key_pair, {},
                                               {{names.KeyName, global(names.KEY_NAME)}}));
        },
        [&](Handle error) {
            reraise_unless_code(error, text.duplicate_key_pair);
            print(text.skipped);
            print(concat(concat(text.key_pair_exists_head, global(names.KEY_NAME)),
                         text.exists_tail));
        });
    if (!key_pair) return;
    // A key pair whose private key was not saved is of no use to anyone, and
    // later runs would reuse it: take it back, then let the failure go on.
    undo_on_failure(
        [&] {
            print(text.ok);
            save_private_key();
        },
        [&] { call_method(key_pair, text.delete_method); });
    print(text.ok);
}

// The key goes into a file of its own that nobody else can have open: made
// new, owner-only from its first instant, written and synced, and only then
// renamed onto "{KEY_NAME}.pem".  Whatever had that name (a file, a link, a
// symbolic link) is replaced, never written through, and the name holds
// either it or the whole key.
void CreateInstance::save_private_key() {
    print(concat(concat(text.saving_key_pair_head, global(names.KEY_NAME)),
                 text.saving_key_pair_tail));
    Ref path = private_key_path();
    create_new_key_file(path);
    undo_on_failure(
        [&] {
            // Exactly 0600, whatever the umask took away at creation.
            call(attr(global(names.os), names.fchmod), {new_key_descriptor, numbers.owner_only_mode});
            // The descriptor stays ours, so that it is closed exactly once.
            Ref opened = call(process::builtin_open, {new_key_descriptor, text.write_mode},
                              {{names.closefd, Py_False}});
            with(opened, [&](Handle value) {
                file = Ref::borrow(value);
                Ref write = attr(file, names.write);
                call(write, {attr(key_pair, names.key_material)});
                call(attr(file, names.flush));
                call(attr(global(names.os), names.fsync), {new_key_descriptor});
            });
            close_new_key_file();
            call(attr(global(names.os), names.replace), {new_key_name, path});
        },
        [&] { discard_new_key_file(); });
}

// os.open(name, O_WRONLY|O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC, 0o600) under a
// fresh name until one is free: an existing entry of any kind, a symbolic
// link included, is never opened.
void CreateInstance::create_new_key_file(Handle path) {
    for (int attempt = 1;; ++attempt) {
        Ref name = new_key_file_name(path);
        try {
            new_key_descriptor = call(attr(global(names.os), names.open),
                                      {name, numbers.new_file_flags, numbers.owner_only_mode});
        } catch (const PyErrorSet&) {
            if (attempt == kNameAttempts || !PyErr_ExceptionMatches(PyExc_FileExistsError)) throw;
            PyErr_Clear();
            continue;
        }
        new_key_name = std::move(name);
        return;
    }
}

void CreateInstance::close_new_key_file() {
    // Closed even when close() reports an error: never close it again.
    Ref descriptor = std::move(new_key_descriptor);
    call(attr(global(names.os), names.close), {descriptor});
}

// Runs while a failure is on its way out, which a failure here must not
// replace: such a failure is reported as unraisable instead.
void CreateInstance::discard_new_key_file() noexcept {
    if (new_key_descriptor) {
        Ref descriptor = std::move(new_key_descriptor);
        report_if_fails([&] { call(attr(global(names.os), names.close), {descriptor}); },
                        descriptor);
    }
    report_if_fails([&] { call(attr(global(names.os), names.unlink), {new_key_name}); },
                    new_key_name);
}

Ref CreateInstance::private_key_path(int line) {
    return concat(global(names.KEY_NAME, line), text.pem_suffix, line);
}

Ref CreateInstance::new_key_file_name(Handle path, int line) {
    at(line);
    if (!PyUnicode_Check(path.get())) {
        raise_error(PyExc_TypeError, "private key path must be str, not %.200s",
                    Py_TYPE(path.get())->tp_name);
    }
    Py_ssize_t length = PyUnicode_GetLength(path.get());
    if (length < 0) throw_error_set();
    Py_ssize_t slash = PyUnicode_FindChar(path.get(), '/', 0, length, -1);
    if (slash == -2) throw_error_set();
    Ref folder = require(PyUnicode_Substring(path.get(), 0, slash + 1));
    TempName name;
    random_temp_name(name);
    Ref file_name = require(PyUnicode_FromStringAndSize(name, sizeof name - 1));
    return require(PyUnicode_Concat(folder.get(), file_name.get()));
}

}  // namespace skyrig
