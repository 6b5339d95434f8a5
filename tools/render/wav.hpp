#pragma once
#include <string>

#include "headless/headless.hpp"

// Writes the first bars bars of the tune, the bytes the player sends to the
// device, as a 16-bit stereo 22050 Hz WAV file ("-": standard output); the
// generator's own messages go to stderr when verbose. False with err set if not.
// Each block also goes to also's sound hook when it is given.
bool write_wav(const std::string& path, int bars, bool verbose, std::string& err,
               const headless_sink* also = nullptr);
