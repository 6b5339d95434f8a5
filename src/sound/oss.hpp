#pragma once
#include <csignal>

// The OSS device's own pieces behind the sound calls of platform.hpp, for
// oss.cpp and its tests.

// Process-wide sound handles; written by signal handlers, so plain
// signal-safe integers read afresh at every use.
extern volatile std::sig_atomic_t DSP;    // open device, or -1
extern volatile std::sig_atomic_t CHILD;  // recorded player process, or 0
extern volatile std::sig_atomic_t rausda; // entries into auweia

// oss_open on another path than /dev/dsp: asks for 22050 Hz, 16-bit,
// stereo. Never fatal: on failure DSP stays -1.
void oss_open_path(const char* path);
// Calls fn while at least half the device's fragments are free.
void oss_fillbuffer(void (*fn)());

// The handlers signalbehandler installs: auweia for the terminating and
// fault signals, child_ack for SIGCHLD.
void child_ack(int sig);
[[noreturn]] void auweia(int sig);
