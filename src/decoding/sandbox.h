// Confinement for the decoding process: limits on its memory and CPU time,
// then a system-call filter that leaves it only what decoding needs (reading
// and writing descriptors it already has, memory, threads, exiting): no file
// system, no network, no new processes. Backend: sandbox_seccomp.cpp (Linux,
// libseccomp).
#pragma once

#include "base/system.h"

#include <string>

// Compiles the filter ahead, in a process that forks decoding processes, so
// that entering costs each of them only its installation.
bool prepare_decode_sandbox(std::string &reason);
// Called once, by the decoding process, before it reads input, with the CPU
// time it may use in all. Every limit is then as high as it will ever be (hard
// limits equal soft ones, but CPU time's, a second above to be told apart),
// and the filter lets limits be read, not set. False,
// with the reason, when the filter cannot be installed; the limits are set
// either way.
bool enter_decode_sandbox(s64 address_space_bytes, s32 cpu_seconds, std::string &reason);
