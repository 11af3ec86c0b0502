#ifndef GLOBALS_HEADER
#define GLOBALS_HEADER

// Process-wide application globals shared by the run modes, the game loop,
// the event receiver and the client map's renderer and update thread.

#include "common_irrlicht.h"
#include "jthread.h"
#include "mapnode.h"
#include <string>

// The data directory, "../data" unless the command line says otherwise.
// Set before any thread exists.
extern std::string g_data_dir;
// A file in the data directory.
std::string dataFile(const char *name);

// Texture file in the data directory for each drawable material id; null
// means no texture.
extern const char *g_material_filenames[MATERIAL_ID_COUNT];

// Guards the three range globals below. Initialised at the start of main,
// before any thread exists; taken alone.
extern JMutex g_range_mutex;
extern s16 g_viewing_range_nodes;
extern s16 g_generating_range_nodes;
extern bool g_viewing_range_all;

extern u16 g_selected_material;
extern bool g_esc_pressed;

#endif
