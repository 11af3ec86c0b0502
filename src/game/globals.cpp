/*
 * Defines the process-wide globals with their start values and joins data file paths.
 */
#include "globals.h"

std::string g_data_dir = "../data";

std::string dataFile(const char *name)
{
	return g_data_dir + "/" + name;
}

// Indexed by material id, so order matters; missing entries are null.
const char *g_material_filenames[MATERIAL_ID_COUNT] = {
	"stone.png",
	"grass.png",
	"water.png",
};

JMutex g_range_mutex;
s16 g_viewing_range_nodes = 16;
s16 g_generating_range_nodes = 0;
bool g_viewing_range_all = false;

u16 g_selected_material = 0;
bool g_esc_pressed = false;
