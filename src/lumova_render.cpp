/*
 * Hands the command line to render_main and returns its status.
 */
#include "driver/export.hpp"

int main(int argc, char** argv) { return render_main(argc, argv); }
