#ifndef MAPIMAGE_HEADER
#define MAPIMAGE_HEADER

// A top-down picture of a stored world: one pixel per node column over the
// stored sectors, +X to the right and +Z up. A column's colour is that of
// the material of its highest non-air node in the stored blocks, shaded
// from 0.6 at the lowest such height of the picture to 1.0 at the highest;
// columns without a stored block (or with only air) are transparent. The
// world is only read, through the server map's loading code.

#include "common_irrlicht.h"
#include <memory>
#include <ostream>
#include <string>

class WorldStore;

// The colour of a material on the picture, before shading.
video::SColor mapImageColour(u8 material);

// Writes the picture of the world in store (named name in messages) to a
// PNG file. Progress (after the first second), warnings for damaged
// records and a last line with the size and area go to err. Returns the
// exit status: 0, or 1 with an error line.
int writeMapImage(std::unique_ptr<WorldStore> store, const std::string &name,
		const std::string &png_path, std::ostream &err);

#endif
