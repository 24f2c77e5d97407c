// The key pair stage: create the key pair, or take a duplicate refusal to
// mean it exists; a new key pair's private key goes to "{KEY_NAME}.pem".
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "module/process.h"
#include "module/system.h"
#include "provisioning/run.h"

namespace skyrig {

namespace {

// How many fresh names to try when the one picked is taken.  Names are
// random, so a taken one was planted or is a leftover; running out means
// the folder is not usable.
constexpr int kNameAttempts = 100;

// How many numbered names to try for keeping an earlier key file.
constexpr long kKeptNameAttempts = 1000;

// The name part after the folder: ".skyrig-", 16 hex digits from the
// kernel's random source, ".tmp".
constexpr char kTempPrefix[] = ".skyrig-";
constexpr char kTempSuffix[] = ".tmp";
constexpr std::size_t kRandomBytes = 8;
using TempName = char[sizeof kTempPrefix - 1 + 2 * kRandomBytes + sizeof kTempSuffix];

// Raises OSError for the random source when it fails.
void random_bytes(unsigned char (&bytes)[kRandomBytes]) {
    if (const int error = read_random(bytes, sizeof bytes)) {
        errno = error;
        PyErr_SetFromErrnoWithFilename(PyExc_OSError, "/dev/urandom");
        throw_error_set();
    }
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

// Everything of `path` up to and including its last "/", or "" for a bare name.
Ref folder_of(Handle path) {
    if (!PyUnicode_Check(path.get())) {
        raise_error(PyExc_TypeError, "private key path must be str, not %.200s",
                    Py_TYPE(path.get())->tp_name);
    }
    Py_ssize_t length = PyUnicode_GetLength(path.get());
    if (length < 0) throw_error_set();
    Py_ssize_t slash = PyUnicode_FindChar(path.get(), '/', 0, length, -1);
    if (slash == -2) throw_error_set();
    return require(PyUnicode_Substring(path.get(), 0, slash + 1));
}

long mode_of(Handle status_mode) {
    long mode = PyLong_AsLong(status_mode.get());
    if (mode == -1 && PyErr_Occurred()) throw_error_set();
    return mode;
}

}  // namespace

void CreateInstance::key_pair_stage() {
    except_client_error(
        [&] {
            print(py_text.creating_key_pair);
            Ref create_key_pair = attr(ec2, py_name.create_key_pair);
            key_pair_name = global(py_name.KEY_NAME);
            return assigned(key_pair,
                            try_call(create_key_pair, {}, {{py_name.KeyName, key_pair_name}}));
        },
        [&](Handle error) {
            reraise_unless_code(error, py_text.duplicate_key_pair);
            print(py_text.skipped);
            print(concat(concat(py_text.key_pair_exists_head, global(py_name.KEY_NAME)),
                         py_text.exists_tail));
        });
    if (!key_pair) return;
    // A key pair whose private key was not saved is of no use to anyone, and
    // later runs would reuse it: take it back, then let the failure go on.
    undo_on_failure(
        [&] {
            print(py_text.ok);
            save_private_key();
        },
        [&] { take_back_key_pair(); });
    print(py_text.ok);
}

// The key goes into a file of its own that nobody else can have open: made
// new, owner-only from its first instant, written and synced, and only then
// renamed onto "{KEY_NAME}.pem".  Whatever had that name (a file, a link, a
// symbolic link) is first kept under a numbered name, so the service's only
// copy of an earlier key is never replaced away, and the name holds either
// the earlier entry or the whole new key.
void CreateInstance::save_private_key() {
    print(concat(concat(py_text.saving_key_pair_head, global(py_name.KEY_NAME)),
                 py_text.saving_key_pair_tail));
    Ref path = private_key_path();
    key_file_path = path;
    refuse_shared_folder(path);
    create_new_key_file(path);
    // Exactly 0600, whatever the umask took away at creation.
    call(attr(global(py_name.os), py_name.fchmod), {new_key_descriptor, py_int.owner_only_mode});
    // The descriptor stays ours, so that it is closed exactly once.
    Ref opened = call(process::builtin_open, {new_key_descriptor, py_text.write_mode},
                      {{py_name.closefd, Py_False}});
    with(opened, [&](Handle value) {
        file = Ref::borrow(value);
        Ref write = attr(file, py_name.write);
        call(write, {attr(key_pair, py_name.key_material)});
        call(attr(file, py_name.flush));
        call(attr(global(py_name.os), py_name.fsync), {new_key_descriptor});
    });
    key_written = true;
    Ref status = call(attr(global(py_name.os), py_name.fstat), {new_key_descriptor});
    new_key_device = attr(status, py_name.st_dev);
    new_key_inode = attr(status, py_name.st_ino);
    close_new_key_file();
    keep_old_entry(path);
    call(attr(global(py_name.os), py_name.replace), {new_key_name, path});
    key_renamed = true;
    check_in_place(path);
    if (kept_name) {
        // Standard output is the run's progress lines only.
        PySys_FormatStderr("skyrig: the earlier %U was kept as %U\n", path.get(), kept_name.get());
    }
}

// In a folder that others may write, and whose sticky bit does not stop them
// renaming what is not theirs, another user can swap the new file for one of
// their own before it takes the name.
void CreateInstance::refuse_shared_folder(Handle path, int line) {
    at(line);
    Ref folder = folder_of(path);
    if (PyUnicode_GetLength(folder.get()) == 0) folder = Ref::borrow(py_text.current_folder);
    Ref status = call(attr(global(py_name.os, line), py_name.stat, line), {folder}, line);
    const long mode = mode_of(attr(status, py_name.st_mode, line));
    if ((mode & (S_IWGRP | S_IWOTH)) != 0 && (mode & S_ISVTX) == 0) {
        raise_error(PyExc_PermissionError,
                    "the folder %R may be written by other users and has no sticky bit, so "
                    "another user could swap the private key file there: save it in a folder "
                    "that only you may write",
                    folder.get());
    }
}

// os.open(name, O_WRONLY|O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC, 0o600) under a
// fresh name until one is free: an existing entry of any kind, a symbolic
// link included, is never opened.
void CreateInstance::create_new_key_file(Handle path) {
    for (int attempt = 1;; ++attempt) {
        Ref name = new_key_file_name(path);
        try {
            new_key_descriptor = call(attr(global(py_name.os), py_name.open),
                                      {name, py_int.new_file_flags, py_int.owner_only_mode});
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
    call(attr(global(py_name.os), py_name.close), {descriptor});
}

// A second hard link to whatever has the key file's name, made without
// following a symbolic link, so that the very same entry stays reachable
// under "{path}.~N~" once the rename takes its name.  A directory is left to
// the rename to refuse.
void CreateInstance::keep_old_entry(Handle path, int line) {
    Ref status;
    try {
        status = call(attr(global(py_name.os, line), py_name.lstat, line), {path}, line);
    } catch (const PyErrorSet&) {
        if (!PyErr_ExceptionMatches(PyExc_FileNotFoundError)) throw;
        PyErr_Clear();
        return;
    }
    if (S_ISDIR(mode_of(attr(status, py_name.st_mode, line)))) return;
    kept_device = attr(status, py_name.st_dev, line);
    kept_inode = attr(status, py_name.st_ino, line);
    for (long number = 1;; ++number) {
        Ref name = require(PyUnicode_FromFormat("%U.~%ld~", path.get(), number));
        try {
            call(attr(global(py_name.os, line), py_name.link, line), {path, name},
                 {{py_name.follow_symlinks, Py_False}}, line);
        } catch (const PyErrorSet&) {
            if (!PyErr_ExceptionMatches(PyExc_FileExistsError)) {
                // The link may have been made before the failure came.
                kept_name = std::move(name);
                throw;
            }
            if (number == kKeptNameAttempts) throw;
            PyErr_Clear();
            continue;
        }
        kept_name = std::move(name);
        return;
    }
}

// Only a link to the kept entry is removed: after a failed link the name
// may hold nothing, or something that was never this run's.
void CreateInstance::remove_kept_link() noexcept {
    report_if_fails(
        [&] {
            Ref status;
            try {
                status = call(attr(global(py_name.os), py_name.lstat), {kept_name});
            } catch (const PyErrorSet&) {
                if (!PyErr_ExceptionMatches(PyExc_FileNotFoundError)) throw;
                PyErr_Clear();
                return;
            }
            if (!equals(attr(status, py_name.st_dev), kept_device) ||
                !equals(attr(status, py_name.st_ino), kept_inode)) {
                return;
            }
            call(attr(global(py_name.os), py_name.unlink), {kept_name});
        },
        kept_name);
}

// The name must now hold the file written above; anything else means the
// file was swapped between its creation and the rename.
void CreateInstance::check_in_place(Handle path, int line) {
    Ref status = call(attr(global(py_name.os, line), py_name.lstat, line), {path}, line);
    if (!equals(attr(status, py_name.st_dev, line), new_key_device, line) ||
        !equals(attr(status, py_name.st_ino, line), new_key_inode, line)) {
        key_swapped = true;
        raise_error(PyExc_PermissionError,
                    "%U is not the private key file this run wrote: another user swapped it in "
                    "the folder before the rename; save it in a folder that only you may write",
                    path.get());
    }
}

// Runs while a failure is on its way out, which a failure here must not
// replace: such a failure is reported as unraisable instead.  The new file
// and the second link go unless the rename made them the key file and the
// kept entry; a new file that holds the whole key stays until the key pair
// is gone, since it would then be the key pair's only key.
void CreateInstance::take_back_key_pair() noexcept {
    if (new_key_descriptor) {
        Ref descriptor = std::move(new_key_descriptor);
        report_if_fails([&] { call(attr(global(py_name.os), py_name.close), {descriptor}); },
                        descriptor);
    }
    if (kept_name && !key_renamed) remove_kept_link();
    const bool new_file_left = new_key_name && !key_renamed;
    if (new_file_left && !key_written) remove_new_key_file();
    if (completes([&] { call_method(key_pair, py_text.delete_method); })) {
        if (new_file_left && key_written) remove_new_key_file();
        return;
    }
    // After the rename the key is at the key file's name, unless the file
    // renamed there was not this run's.
    Handle key_at = new_file_left && key_written ? Handle(new_key_name)
                    : key_renamed && !key_swapped ? Handle(key_file_path)
                                                  : Handle();
    report_unsaved_key_pair(key_at);
}

void CreateInstance::remove_new_key_file() noexcept {
    report_if_fails([&] { call(attr(global(py_name.os), py_name.unlink), {new_key_name}); },
                    new_key_name);
}

// The key pair's deletion failed (its error is set): the report names the
// key pair, and the file with its key when there is one.
void CreateInstance::report_unsaved_key_pair(Handle key_at) noexcept {
    PendingError error = PendingError::take();
    Ref about = Ref::steal(
        key_at ? PyUnicode_FromFormat("the key pair \"%S\", whose private key is in %U",
                                        key_pair_name.get(), key_at.get())
                 : PyUnicode_FromFormat("the key pair \"%S\", which has no saved private key",
                                        key_pair_name.get()));
    if (!about) {
        PyErr_Clear();
        about = key_pair;
    }
    error.restore();
    PyErr_WriteUnraisable(about.get());
}

Ref CreateInstance::private_key_path(int line) {
    return concat(global(py_name.KEY_NAME, line), py_text.pem_suffix, line);
}

Ref CreateInstance::new_key_file_name(Handle path, int line) {
    at(line);
    Ref folder = folder_of(path);
    TempName name;
    random_temp_name(name);
    Ref file_name = require(PyUnicode_FromStringAndSize(name, sizeof name - 1));
    return require(PyUnicode_Concat(folder.get(), file_name.get()));
}

}  // namespace skyrig
