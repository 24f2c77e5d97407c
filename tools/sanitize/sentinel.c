// Preloaded by tools/sanitize.sh after the ASan and UBSan runtimes.
//
// GCC's libubsan ignores UBSAN_OPTIONS=log_path when libasan is loaded too,
// and writes to standard error, which a test may capture and drop.  This
// library
// - points each runtime's reports into $SKYRIG_SANITIZER_REPORTS,
// - leaves a died.<pid> file (with the executable's path) there for every
//   process that a sanitizer ends,
// - runs LeakSanitizer at the exit of Python processes only: the compilers,
//   the shell and the other programs that tests start leak by design.
//
// SANITIZER_RUNTIMES is defined on the compiler's command line as the
// runtimes' paths, libasan first: "/path/libasan.so.N","/path/libubsan.so.N".
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static const char* const runtimes[] = {SANITIZER_RUNTIMES};

static ssize_t executable(char* path, size_t size) {
    ssize_t n = readlink("/proc/self/exe", path, size - 1);
    path[n > 0 ? n : 0] = '\0';
    return n;
}

static void record_death(void) {
    const char* dir = getenv("SKYRIG_SANITIZER_REPORTS");
    if (dir == NULL) return;
    char path[4096];
    snprintf(path, sizeof path, "%s/died.%ld", dir, (long)getpid());
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return;
    char exe[4096];
    ssize_t n = executable(exe, sizeof exe - 1);
    if (n > 0) {
        exe[n++] = '\n';
        (void)!write(fd, exe, (size_t)n);
    }
    close(fd);
}

static void* runtime(size_t index) {
    return dlopen(runtimes[index], RTLD_LAZY | RTLD_NOLOAD);
}

__attribute__((constructor)) static void install(void) {
    const char* dir = getenv("SKYRIG_SANITIZER_REPORTS");
    if (dir == NULL) return;
    char prefix[4096];
    snprintf(prefix, sizeof prefix, "%s/report", dir);
    for (size_t i = 0; i < sizeof runtimes / sizeof runtimes[0]; ++i) {
        void* lib = runtime(i);
        if (lib == NULL) continue;
        void (*set_report_path)(const char*) =
            (void (*)(const char*))dlsym(lib, "__sanitizer_set_report_path");
        void (*set_death_callback)(void (*)(void)) =
            (void (*)(void (*)(void)))dlsym(lib, "__sanitizer_set_death_callback");
        if (set_report_path != NULL) set_report_path(prefix);
        if (set_death_callback != NULL) set_death_callback(record_death);
    }
}

// After the interpreter has finalised (exit() runs this after Py_Finalize).
__attribute__((destructor)) static void check_leaks(void) {
    char exe[4096];
    if (getenv("SKYRIG_SANITIZER_REPORTS") == NULL || executable(exe, sizeof exe) <= 0) return;
    const char* name = strrchr(exe, '/');
    if (strncmp(name != NULL ? name + 1 : exe, "python", 6) != 0) return;
    void* asan = runtime(0);
    void (*leak_check)(void) = asan ? (void (*)(void))dlsym(asan, "__lsan_do_leak_check") : NULL;
    if (leak_check != NULL) leak_check();
}
