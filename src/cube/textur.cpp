#include "cube/textur.hpp"
