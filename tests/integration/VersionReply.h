#pragma once
// The body the service answers the version command ({"interfacetype":1})
// with on this machine.
#include <string>

#include "protocol/SealgateEntry.h"

inline std::string versionJson() { return "{\"code\":0,\"data\":\"2.0.0.1 " + getosname() + "\"}"; }
