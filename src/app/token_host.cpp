// sealgate-token-host: one token library in a process of its own, started by
// sealgate-service (see token/TokenHostMain.h).
#include "token/TokenHostMain.h"

int main(int argc, char** argv) { return RunTokenHost(argc, argv); }
