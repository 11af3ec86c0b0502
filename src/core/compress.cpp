#include "compress.h"
#include "exceptions.h"
#include <memory>
#include <zstd.h>

namespace
{

struct CCtxFree
{
	void operator()(ZSTD_CCtx *c) const { ZSTD_freeCCtx(c); }
};
struct DCtxFree
{
	void operator()(ZSTD_DCtx *d) const { ZSTD_freeDCtx(d); }
};

// One context per thread: made once, reused for every frame (a context
// costs more to make than a block to compress).
ZSTD_CCtx *compressionContext()
{
	thread_local std::unique_ptr<ZSTD_CCtx, CCtxFree> ctx(ZSTD_createCCtx());
	if (!ctx)
		throw BaseException("out of memory for a compression context");
	return ctx.get();
}

ZSTD_DCtx *decompressionContext()
{
	thread_local std::unique_ptr<ZSTD_DCtx, DCtxFree> ctx(ZSTD_createDCtx());
	if (!ctx)
		throw BaseException("out of memory for a decompression context");
	return ctx.get();
}

// The content size a frame's header states, when [data, data + len) is
// exactly one frame; false otherwise.
bool wholeFrameContentSize(const u8 *data, size_t len, unsigned long long &size)
{
	if (len == 0 || ZSTD_findFrameCompressedSize(data, len) != len)
		return false;
	size = ZSTD_getFrameContentSize(data, len);
	return size != ZSTD_CONTENTSIZE_UNKNOWN && size != ZSTD_CONTENTSIZE_ERROR;
}

} // namespace

void compressFrame(const u8 *data, size_t len, int level, std::string &out)
{
	ZSTD_CCtx *c = compressionContext();
	ZSTD_CCtx_reset(c, ZSTD_reset_session_and_parameters);
	ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, level);
	// The content size goes in the header (the reader's bound is checked
	// against it before anything is written); a checksum finds damage
	// that still decodes.
	ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 1);
	ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 1);
	size_t at = out.size();
	out.resize(at + ZSTD_compressBound(len));
	size_t r = ZSTD_compress2(c, &out[at], out.size() - at, data, len);
	if (ZSTD_isError(r))
		throw BaseException("compression failed");
	out.resize(at + r);
}

bool decompressFrameExact(const u8 *data, size_t len, u8 *dest, size_t expected)
{
	unsigned long long size;
	if (!wholeFrameContentSize(data, len, size) || size != expected)
		return false;
	size_t r = ZSTD_decompressDCtx(decompressionContext(), dest, expected, data, len);
	return !ZSTD_isError(r) && r == expected;
}

bool decompressFrameBounded(const u8 *data, size_t len, size_t max, std::string &out)
{
	unsigned long long size;
	if (!wholeFrameContentSize(data, len, size) || size > max)
		return false;
	out.resize(size);
	if (size == 0)
		return ZSTD_decompressDCtx(decompressionContext(), NULL, 0, data, len) == 0;
	return decompressFrameExact(data, len, (u8 *)&out[0], size);
}

bool looksLikeFrame(const u8 *data, size_t len)
{
	return len >= 4 && data[0] == 0x28 && data[1] == 0xb5 && data[2] == 0x2f && data[3] == 0xfd;
}
