#pragma once

// lumova-render's whole command line; returns the exit status.
int render_main(int argc, char** argv);
