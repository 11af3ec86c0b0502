#ifndef COMPRESS_HEADER
#define COMPRESS_HEADER

// Whole records compressed as one zstd frame each (libzstd), the frame's
// header holding the size of its content, and decompressed only within a
// bound the caller gives: a damaged or hostile frame can never make the
// reader allocate or write more than that, and is refused whole.
//
// Thread-safe: each thread keeps its own compression contexts.

#include "common_irrlicht.h"
#include <string>

// Fast levels: blocks for the wire are compressed by the server thread
// (about 3-20 us a block); records for the stores by the save thread.
const int COMPRESS_LEVEL_WIRE = 1;
const int COMPRESS_LEVEL_STORE = 3;

// Appends one frame of len bytes of data to out.
void compressFrame(const u8 *data, size_t len, int level, std::string &out);

// The content of the one frame that fills [data, data + len) exactly when
// it is exactly expected bytes long: written to dest (room for expected
// bytes). False, with dest's contents unspecified, for anything else: not
// a frame, a header without the content size or with another one, a
// damaged frame (its checksum too), bytes after it.
bool decompressFrameExact(const u8 *data, size_t len, u8 *dest, size_t expected);

// The same for a frame of at most max bytes of content, into out; false
// (out unspecified) as above or when the content would exceed max.
bool decompressFrameBounded(const u8 *data, size_t len, size_t max, std::string &out);

// Whether the bytes begin as a zstd frame does (its magic number).
bool looksLikeFrame(const u8 *data, size_t len);

#endif
