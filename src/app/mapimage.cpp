/*
 * Draws a stored world from above in two passes, holding the nodes of one sector at a time. The
 * first pass sizes a Columns grid over the rectangle around the stored sectors, then loads each
 * sector, records the top node of its columns and unloads it. The lowest and highest heights are
 * known only after that, so shading and pixels wait for the second pass over the grid. Damaged
 * sectors and blocks cost a warning and leave their columns to whatever else was read there;
 * failures that prevent the picture return 1.
 */
#include "mapimage.h"
#include "mapblock.h"
#include "mapnode.h"
#include "mapsector.h"
#include "servermap.h"
#include "worldstore.h"
#include <chrono>
#include <climits>
#include <irrlicht.h>
#include <memory>
#include <vector>

// The darkest shade, at the lowest height of the picture.
#define MAP_IMAGE_SHADE_LOW 0.6f
// Pictures beyond this many pixels (8192 x 8192; about 7 bytes each in
// memory) are refused.
#define MAP_IMAGE_MAX_PIXELS (64u * 1024 * 1024)

video::SColor mapImageColour(u8 material)
{
	switch (material) {
	case MATERIAL_STONE:
		return video::SColor(255, 128, 128, 128);
	case MATERIAL_GRASS:
		return video::SColor(255, 72, 160, 56);
	case MATERIAL_WATER:
		return video::SColor(255, 40, 80, 200);
	case MATERIAL_TORCH:
		return video::SColor(255, 250, 200, 60);
	// Magenta makes a material without a colour of its own stand out; a material added to the game
	// needs a case here.
	default:
		return video::SColor(255, 255, 0, 255);
	}
}

namespace
{

// The highest non-air node of each column of the picture.
struct Columns
{
	s32 x0 = 0, z0 = 0; // node position of the first column
	u32 w = 0, h = 0;
	std::vector<s16> height;
	std::vector<u8> material; // MATERIAL_AIR: nothing seen (transparent)

	void setSize(s32 ax0, s32 az0, u32 aw, u32 ah)
	{
		x0 = ax0;
		z0 = az0;
		w = aw;
		h = ah;
		height.assign((size_t)w * h, SHRT_MIN);
		material.assign((size_t)w * h, MATERIAL_AIR);
	}
	void see(s32 x, s32 y, s32 z, u8 m)
	{
		// Rows run along Z and start at the grid's corner, so negative positions work: with x0 =
		// -16, z0 = 0 and w = 32, the column x = -1, z = 2 has index 2 * 32 + 15 = 79. The
		// position must lie inside the rectangle given to setSize; nothing checks it here.
		size_t i = (size_t)(z - z0) * w + (x - x0);
		// The material, not the height, tells whether a column was seen, so a first node at
		// SHRT_MIN still counts. Later nodes must be strictly higher, which makes the result
		// independent of the order in which stacked blocks arrive.
		if (material[i] == MATERIAL_AIR || y > height[i]) {
			height[i] = (s16)y;
			material[i] = m;
		}
	}
};

void scanBlock(MapBlock *block, Columns &c)
{
	v3s16 base = block->getPosRelative();
	// Each column is walked from the top down and left at its first non-air node, so a block
	// reports at most one node per column; see() settles which of the stacked blocks wins.
	for (s16 z = 0; z < MAPBLOCK_SIDE; z++)
		for (s16 x = 0; x < MAPBLOCK_SIDE; x++)
			for (s16 y = MAPBLOCK_SIDE - 1; y >= 0; y--) {
				u8 m = block->getNodePtr(x, y, z)->d;
				if (m == MATERIAL_AIR)
					continue;
				c.see(base.X + x, base.Y + y, base.Z + z, m);
				break;
			}
}

std::string posText(v3s16 p)
{
	return "(" + std::to_string(p.X) + "," + std::to_string(p.Y) + "," + std::to_string(p.Z) + ")";
}

} // namespace

int writeMapImage(std::unique_ptr<WorldStore> store, const std::string &name,
		const std::string &png_path, std::ostream &err)
{
	auto started = std::chrono::steady_clock::now();
	std::vector<v2s16> sectors;
	try {
		if (store->holdsWorld() == false) {
			err << "ERROR: No world in " << name << std::endl;
			return 1;
		}
		sectors = store->listSectors();
	} catch (std::exception &e) {
		err << "ERROR: Cannot read the world in " << name << ": " << e.what() << std::endl;
		return 1;
	}
	if (sectors.empty()) {
		err << "ERROR: The world in " << name << " has no stored sector" << std::endl;
		return 1;
	}
	// The map takes over the store, which is why the sector list was read first; store is empty
	// from here on.
	ServerMap map(std::move(store), name, ServerMap::ReadOnly());

	s32 sx0 = INT_MAX, sz0 = INT_MAX, sx1 = INT_MIN, sz1 = INT_MIN;
	for (v2s16 p : sectors) {
		sx0 = std::min<s32>(sx0, p.X);
		sz0 = std::min<s32>(sz0, p.Y);
		sx1 = std::max<s32>(sx1, p.X);
		sz1 = std::max<s32>(sz1, p.Y);
	}
	// Both ends count: sectors -2 to 3 make 3 + 2 + 1 = 6 sectors. The product is taken in 64 bits
	// and tested before the sides are narrowed to u32 for the grid.
	u64 w = (u64)(sx1 - sx0 + 1) * MAPBLOCK_SIDE, h = (u64)(sz1 - sz0 + 1) * MAPBLOCK_SIDE;
	if (w * h > MAP_IMAGE_MAX_PIXELS) {
		err << "ERROR: The stored area is " << w << " x " << h << " node columns; pictures above "
			<< MAP_IMAGE_MAX_PIXELS << " pixels are not made" << std::endl;
		return 1;
	}
	Columns cols;
	cols.setSize(sx0 * MAPBLOCK_SIDE, sz0 * MAPBLOCK_SIDE, (u32)w, (u32)h);

	auto last_report = started;
	size_t done = 0;
	for (v2s16 p : sectors) {
		std::vector<std::pair<v3s16, std::string> > skipped;
		bool loaded = false;
		try {
			loaded = map.loadSectorSkippingDamaged(p, skipped);
			if (!loaded)
				err << "WARNING: Skipped sector (" << p.X << "," << p.Y
					<< "): its heightmap cannot be read" << std::endl;
		} catch (std::exception &e) {
			err << "WARNING: Skipped sector (" << p.X << "," << p.Y << "): " << e.what()
				<< std::endl;
		}
		for (auto &s : skipped)
			err << "WARNING: Skipped block " << posText(s.first) << " of sector (" << p.X << ","
				<< p.Y << "): " << s.second << std::endl;
		// In memory only: a sector that did not load is not looked for again.
		MapSector *sector = map.Map::getSectorNoGenerateNoEx(p);
		// What is in memory decides, not loaded: after a failed load the sector may still be
		// there, and then it is scanned and unloaded like the others.
		if (sector != NULL) {
			core::list<MapBlock *> blocks = sector->getBlocks();
			for (core::list<MapBlock *>::Iterator i = blocks.begin(); i != blocks.end(); i++)
				scanBlock(*i, cols);
			// One sector in memory at a time, whatever the size of the world.
			core::list<v2s16> unload;
			unload.push_back(p);
			map.deleteSectors(unload);
		}

		done++;
		auto now = std::chrono::steady_clock::now();
		if (now - last_report >= std::chrono::seconds(1)) {
			last_report = now;
			err << "map-image: " << done << " of " << sectors.size() << " sectors" << std::endl;
		}
	}

	// The limits start crossed over. If no column was seen they stay so, which does no harm
	// because all pixels are then transparent and no shade is computed.
	s16 lo = SHRT_MAX, hi = SHRT_MIN;
	for (size_t i = 0; i < cols.material.size(); i++) {
		if (cols.material[i] == MATERIAL_AIR)
			continue;
		lo = std::min(lo, cols.height[i]);
		hi = std::max(hi, cols.height[i]);
	}

	SIrrlichtCreationParameters params;
	// The null driver opens no window but still provides images and the file writers, so this
	// works without a display.
	params.DriverType = video::EDT_NULL;
	params.LoggingLevel = ELL_NONE; // the engine's banner is not the picture's business
	IrrlichtDevice *device = createDeviceEx(params);
	if (device == NULL) {
		err << "ERROR: No image writer (the null video driver did not start)" << std::endl;
		return 1;
	}
	video::IVideoDriver *driver = device->getVideoDriver();
	video::IImage *image =
			driver->createImage(video::ECF_A8R8G8B8, core::dimension2d<u32>(cols.w, cols.h));
	for (u32 row = 0; row < cols.h; row++) {
		// +Z up: the first row is the highest Z.
		u32 zi = cols.h - 1 - row;
		for (u32 x = 0; x < cols.w; x++) {
			size_t i = (size_t)zi * cols.w + x;
			if (cols.material[i] == MATERIAL_AIR) {
				image->setPixel(x, row, video::SColor(0, 0, 0, 0));
				continue;
			}
			// With lo = 10 and hi = 50, height 30 gives 0.6 + 0.4 * 20 / 40 = 0.8, and stone's 128
			// becomes 102. A flat world has hi equal to lo; the test avoids dividing by zero and
			// leaves full brightness.
			f32 shade = hi > lo ? MAP_IMAGE_SHADE_LOW + (1.0f - MAP_IMAGE_SHADE_LOW) *
							(f32)(cols.height[i] - lo) / (f32)(hi - lo)
								: 1.0f;
			video::SColor c = mapImageColour(cols.material[i]);
			image->setPixel(x, row,
					video::SColor(255, (u32)(c.getRed() * shade + 0.5f),
							(u32)(c.getGreen() * shade + 0.5f), (u32)(c.getBlue() * shade + 0.5f)));
		}
	}
	// The engine picks the writer by the file name's extension, so a name with an unknown one
	// fails here, after all the scanning.
	bool written = driver->writeImageToFile(image, png_path.c_str());
	image->drop();
	device->drop();
	if (!written) {
		err << "ERROR: Cannot write the picture to " << png_path << std::endl;
		return 1;
	}
	double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
	err << "map-image: wrote " << png_path << ": " << cols.w << " x " << cols.h
		<< " pixels, one per node column, X " << cols.x0 << " to " << cols.x0 + (s32)cols.w - 1
		<< " left to right, Z " << cols.z0 + (s32)cols.h - 1 << " to " << cols.z0
		<< " top to bottom, " << sectors.size() << " sectors in " << seconds << " s" << std::endl;
	return 0;
}
