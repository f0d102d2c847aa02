#pragma once
// Trace lines for the person watching the service's console. Never pass a
// secret (PIN, pass phrase, key) to it.
void sg_trace(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
