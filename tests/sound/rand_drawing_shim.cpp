// Preloaded into the demo: draws from the C library's rand() as soon as it
// is loaded, as a sound server's client library does when ALSA loads it
// into the process. The tune must not hear it.
#include <cstdlib>

namespace {
[[gnu::constructor]] void draw() {
    for (int i = 0; i < 5; ++i) std::rand();
}
}  // namespace
