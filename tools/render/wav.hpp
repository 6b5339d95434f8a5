#pragma once
#include <string>

// Writes the first bars bars of the tune, the bytes the player sends to the
// device, as a 16-bit stereo 22050 Hz WAV file. False with err set if not.
bool write_wav(const std::string& path, int bars, std::string& err);
