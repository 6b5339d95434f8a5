#pragma once

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that
// no file opened later takes a standard stream's number. Call first thing.
// With closed_stdout_fails, a closed standard output gets it for reading
// only: a write there still fails as on a closed descriptor (EBADF), for a
// tool whose output must not vanish unseen.
void open_std_streams(bool closed_stdout_fails = false);

// From here on standard output remembers why a write to it failed. At a
// normal exit of this process (not of a forked child) it is flushed; if any
// of it was lost, "<prog>: write error: <reason>" goes to standard error and
// the process ends with failure_status instead.
void guard_stdout(const char* prog, int failure_status);

// Flushes standard output; false when anything written to it was lost.
bool stdout_ok();
