// The few operating system services both modules need, reached only through
// what the oldest Linux systems of the binary wheels have: no getrandom(),
// explicit_bzero() or the stat() functions of newer C libraries.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "module/ref.h"

namespace skyrig {

// An open file descriptor, closed on every way out unless closed before.
class Descriptor {
public:
    explicit Descriptor(int fd) noexcept : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor();
    int get() const noexcept { return fd_; }
    // Closes now: 0, or the errno of a failure that a late write can show
    // only here.
    int close() noexcept;

private:
    int fd_;
};

// Fills `bytes` from the kernel's random source.  Returns 0, or the errno of
// the failure.
int read_random(unsigned char* bytes, std::size_t size) noexcept;

// Clears `size` bytes at `data` in a way the compiler may not leave out,
// however dead the memory is afterwards.
void secure_wipe(void* data, std::size_t size) noexcept;

// What the commands look at of a file's status.
struct FileStatus {
    mode_t mode = 0;
    uid_t uid = 0;
    long long size = 0;
};

// The status of `target` (a path, which is followed, or an open descriptor),
// as os.stat() tells it.  Returns 0, or the errno of the OSError it raised;
// any other failure is thrown on.
int file_status(Handle target, FileStatus& status);

}  // namespace skyrig
