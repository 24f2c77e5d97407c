#include "module/system.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "module/errors.h"
#include "module/operations.h"

// The reference-counted std::string of the old C++ ABI (see CMakeLists.txt)
// asks whether the process runs a single thread through this flag, which
// glibc has only since 2.32, in code inlined into the modules.  Each module
// answers "no" itself: its counts are then always changed atomically, which
// is right in any process.
#if defined(__GLIBCXX__) && !_GLIBCXX_USE_CXX11_ABI && __has_include(<sys/single_threaded.h>)
extern "C" {
// NOLINTNEXTLINE(bugprone-reserved-identifier): the C library's name, which that code uses
__attribute__((visibility("hidden"))) char __libc_single_threaded = 0;
}
#endif

namespace skyrig {

Descriptor::~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
}

int Descriptor::close() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0 ? 0 : errno;
}

// /dev/urandom rather than getrandom(): every POSIX system has it, and so
// does every glibc the binary wheels are built for.
int read_random(unsigned char* bytes, std::size_t size) noexcept {
    int fd;
    do {
        fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return errno;
    Descriptor source(fd);
    std::size_t filled = 0;
    while (filled < size) {
        const ssize_t got = ::read(source.get(), bytes + filled, size - filled);
        if (got > 0) {
            filled += static_cast<std::size_t>(got);
        } else if (got == 0) {
            return EIO;  // a random source never ends
        } else if (errno != EINTR) {
            return errno;
        }
    }
    return 0;
}

void secure_wipe(void* data, std::size_t size) noexcept {
    volatile unsigned char* byte = static_cast<volatile unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) byte[i] = 0;
}

namespace {

// The errno of the OSError on the error indicator, which is cleared; any
// other exception is thrown on.
int taken_errno() {
    if (!PyErr_ExceptionMatches(PyExc_OSError)) throw_error_set();
    PendingError error = PendingError::take();
    Ref number = attr(error.value(), "errno");
    if (!PyLong_Check(number.get())) error.raise();
    const long value = long_of(number);
    return value > 0 ? static_cast<int>(value) : EIO;
}

}  // namespace

int file_status(Handle target, FileStatus& status) {
    Ref os = import("os");
    Ref found = try_call(attr(os, "stat"), {target}, {});
    if (!found) return taken_errno();
    status.mode = static_cast<mode_t>(long_of(attr(found, "st_mode")));
    status.uid = static_cast<uid_t>(long_of(attr(found, "st_uid")));
    status.size = static_cast<long long>(long_of(attr(found, "st_size")));
    return 0;
}

}  // namespace skyrig
