#pragma once
// GM/T 0016 result codes the software token answers with.
#include "skf/SKFAPI.h"

constexpr ULONG kSarInvalidHandle = 0x0A000005;
constexpr ULONG kSarInData = 0x0A000011;
constexpr ULONG kSarKeyNotFound = 0x0A00001B;
constexpr ULONG kSarCertNotFound = 0x0A00001C;
constexpr ULONG kSarDeviceRemoved = 0x0A000023;
constexpr ULONG kSarPinIncorrect = 0x0A000024;
constexpr ULONG kSarFileNotExist = 0x0A000031;
