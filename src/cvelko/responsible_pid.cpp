// The process responsible for another (the app that launched a helper), from
// a system function looked up once by name. Linux has no such function, so
// the answer there is -1 for every process.

#include <dlfcn.h>

#include "cvelko/velko.h"

namespace {

using ResponsibleFn = pid_t (*)(pid_t);

ResponsibleFn lookUp() {
    void* symbol = ::dlsym(RTLD_DEFAULT, "responsibility_get_pid_responsible_for_pid");
    return reinterpret_cast<ResponsibleFn>(symbol);
}

}  // namespace

extern "C" pid_t velko_responsible_pid(pid_t pid) {
    static const ResponsibleFn fn = lookUp();  // looked up once, even when absent
    return fn ? fn(pid) : -1;
}
