#include "render/render.hpp"

int main(int argc, char** argv) { return render_main(argc, argv); }
