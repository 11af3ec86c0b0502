#ifndef CONVERTMAP_HEADER
#define CONVERTMAP_HEADER

// --convert-map: copies a world from one store to another (both named by
// the options), with progress on err, then reads the copy back and
// compares every record (the world's metadata too) with the source, byte
// for byte. The source is only
// read. A target that already holds a world is refused before anything is
// written. Returns the exit status: 0 when the copy is verified, 1 with an
// ERROR line otherwise.

#include "options.h"
#include <ostream>

int convertMap(const Options &o, std::ostream &err);

#endif
