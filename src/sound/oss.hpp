#pragma once
#include <csignal>

// Process-wide sound handles; written by signal handlers, so plain
// signal-safe integers read afresh at every use.
extern volatile std::sig_atomic_t DSP;    // open device, or -1
extern volatile std::sig_atomic_t CHILD;  // recorded player process, or 0
extern volatile std::sig_atomic_t rausda; // entries into auweia

// Opens /dev/dsp (or, for tests, another path) and asks for 22050 Hz,
// 16-bit, stereo. Never fatal: on failure DSP stays -1.
void oss_open();
void oss_open_path(const char* path);
// A line the sequence says about its sound, such as its start: standard
// error in the program; the headless sink decides for itself.
void oss_notice(const char* line);
// One blocking write of len bytes; retried on EINTR/EAGAIN.
void oss_send(const void* data, int len);
// Stops a recorded player, then resets and closes the device.
void oss_close();
// Calls fn while at least half the device's fragments are free.
void oss_fillbuffer(void (*fn)());

// Forks the player, which calls fn until stopped or orphaned.
void oss_forkplayer(void (*fn)());
// Installs auweia for the terminating and fault signals, child_ack for SIGCHLD.
void signalbehandler();
void child_ack(int sig);
[[noreturn]] void auweia(int sig);

// Hundredths of a second since the first call, in steps of 100.
int gettime();
