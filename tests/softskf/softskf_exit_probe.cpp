// Closes its token handles from an exit handler registered before the token
// library was first called, as a program whose global session objects close
// their handles when they are destroyed at exit. Exit status 0 when every
// close call succeeds.
#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include "skf_api.h"

namespace {
void* g_lib;
DEVHANDLE g_dev;
HAPPLICATION g_app;
HCONTAINER g_cont;

template <class Fn>
Fn fn(const char* name) {
    return reinterpret_cast<Fn>(dlsym(g_lib, name));
}

void closeAtExit() {
    bool ok = fn<decltype(&SKF_CloseContainer)>("SKF_CloseContainer")(g_cont) == SAR_OK &&
              fn<decltype(&SKF_CloseApplication)>("SKF_CloseApplication")(g_app) == SAR_OK &&
              fn<decltype(&SKF_DisConnectDev)>("SKF_DisConnectDev")(g_dev) == SAR_OK;
    _exit(ok ? 0 : 3);
}
}  // namespace

// softskf_exit_probe LIB DEV APP CONT   (the token directory in $SOFTSKF_DIR)
int main(int argc, char** argv) {
    if (argc != 5) return 2;
    atexit(closeAtExit);
    g_lib = dlopen(argv[1], RTLD_NOW);
    if (!g_lib) return 2;
    if (fn<decltype(&SKF_ConnectDev)>("SKF_ConnectDev")(argv[2], &g_dev) != SAR_OK ||
        fn<decltype(&SKF_OpenApplication)>("SKF_OpenApplication")(g_dev, argv[3], &g_app) !=
            SAR_OK ||
        fn<decltype(&SKF_OpenContainer)>("SKF_OpenContainer")(g_app, argv[4], &g_cont) != SAR_OK)
        return 4;
    return 0;
}
