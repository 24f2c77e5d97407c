/*
 * Reads a small file whole, and replaces one so that its path holds either the old content or all
 * of the new. A replacement is built under a random name in the target's folder, filled through
 * its open descriptor and renamed last, so a failure at an earlier step never touches the path.
 * Each step hands its errno value up, with 0 for success.
 */
#include "command_line/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>

#include "module/operations.h"
#include "module/system.h"

namespace skyrig::cli {

namespace {

// Keeps the slash: "keys/a.pem" gives "keys/". A bare name gives "", so the new file lands in the
// current directory. Sharing the folder matters because rename() cannot cross filesystems.
std::string folder_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return "";
    return path.substr(0, slash + 1);
}

// ".skyrig-<16 hex digits>.tmp" in the folder of `path`.
int new_name(const std::string& path, std::string& name) {
    unsigned char random[8];
    if (const int error = read_random(random, sizeof random)) return error;
    constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char byte : random) {
        hex += kHex[byte >> 4];
        hex += kHex[byte & 15U];
    }
    name = folder_of(path) + ".skyrig-" + hex + ".tmp";
    return 0;
}

// A write may take only part of the text, so `done` marks where the next one resumes; an
// interrupted call is simply repeated.
int write_all(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
        if (wrote < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        done += static_cast<std::size_t>(wrote);
    }
    return 0;
}

int fill_and_rename(Descriptor& file, const std::string& name, const std::string& path,
                    const std::string& text) {
    // The umask can take bits away from the mode given to open(); this sets exactly 0600.
    if (::fchmod(file.get(), 0600) != 0) return errno;
    if (const int error = write_all(file.get(), text)) return error;
    // Synced before the rename, or a crash could leave the path naming a file whose data never
    // reached the disk.
    if (::fsync(file.get()) != 0) return errno;
    if (const int error = file.close()) return error;
    if (::rename(name.c_str(), path.c_str()) != 0) return errno;
    return 0;
}

}  // namespace

FileText read_file(const std::string& path) {
    FileText result;
    // Without O_NONBLOCK, opening a pipe that has no writer would block here, before its type
    // could be checked.
    Descriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (file.get() < 0) {
        if (errno != ENOENT) result.error = errno;
        return result;
    }
    // Asked of the descriptor, not the path, so the file checked is the file read.
    FileStatus info;
    if (const int error = file_status(integer(file.get()), info)) {
        result.error = error;
        return result;
    }
    if (!S_ISREG(info.mode)) {
        result.error = S_ISDIR(info.mode) ? EISDIR : EINVAL;
        return result;
    }
    char buffer[8192];
    for (;;) {
        const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            result.error = errno;
            return result;
        }
        if (got == 0) break;
        result.text.append(buffer, static_cast<std::size_t>(got));
    }
    result.exists = true;
    return result;
}

int replace_file(const std::string& path, const std::string& text) {
    std::string name;
    int fd = -1;
    // A name that is taken already is passed over, and left as it is.
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        if (const int error = new_name(path, name)) return error;
        fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) return errno;
    }
    if (fd < 0) return EEXIST;
    Descriptor file(fd);
    const int error = fill_and_rename(file, name, path, text);
    // The rename is the last step that can fail, so on an error the new file still has its
    // temporary name.
    if (error != 0) ::unlink(name.c_str());
    return error;
}

std::string absolute_path(const std::string& path) {
    if (!path.empty() && path[0] == '/') return path;
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return "";
    std::string folder(cwd);
    // Only the root directory already ends in a slash; "/home/u" needs one before "a.pem".
    if (folder.back() != '/') folder += '/';
    return folder + path;
}

}  // namespace skyrig::cli
