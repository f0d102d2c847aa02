#pragma once
// The token host's program (sealgate-token-host): started by the service with
// the checked library on descriptor 3 and its end of a socket pair on
// descriptor 4, as `sealgate-token-host --type 3|4 --name NAME`. It loads the
// library through OpenTokenBackend and answers TokenBackend calls one at a
// time until the service closes the socket. It reads no settings and holds no
// TLS key and no page sessions.
int RunTokenHost(int argc, char** argv);
