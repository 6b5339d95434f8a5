#include <emscripten.h>

#include "driver/main.hpp"

EM_JS(void, page_end, (), { Module.lumova.end(); });

// The page starts this on the visitor's first key press, click or tap.
int main() {
    const int status = lumova_main();
    page_end();
    return status;
}
