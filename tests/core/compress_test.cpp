// Frames of whole records: what is compressed comes back, and nothing but
// one sound frame of the size the reader allows is ever decompressed.

#include "compress.h"
#include <gtest/gtest.h>
#include <string>
#include <zstd.h>

namespace
{

std::string frameOf(const std::string &content, int level = COMPRESS_LEVEL_WIRE)
{
	std::string out = "kept"; // appended to, never replaced
	compressFrame((const u8 *)content.data(), content.size(), level, out);
	EXPECT_EQ(out.substr(0, 4), "kept");
	return out.substr(4);
}

// A block-like record: mostly one byte, some structure.
std::string record(size_t len)
{
	std::string s(len, '\x7e');
	for (size_t i = 0; i < len; i += 97)
		s[i] = (char)(i * 31);
	return s;
}

TEST(Compress, RecordsComeBackWholeAtEveryLevel)
{
	for (int level : {COMPRESS_LEVEL_WIRE, COMPRESS_LEVEL_STORE, 19}) {
		for (size_t len : {(size_t)0, (size_t)1, (size_t)8193, (size_t)12289}) {
			SCOPED_TRACE(testing::Message() << "level " << level << ", " << len << " bytes");
			std::string content = record(len);
			std::string frame = frameOf(content, level);
			EXPECT_TRUE(looksLikeFrame((const u8 *)frame.data(), frame.size()));
			std::string exact(len, '\0');
			EXPECT_TRUE(decompressFrameExact((const u8 *)frame.data(), frame.size(),
					(u8 *)&exact[0], len));
			EXPECT_EQ(exact, content);
			std::string bounded = "old";
			EXPECT_TRUE(decompressFrameBounded((const u8 *)frame.data(), frame.size(), len, bounded));
			EXPECT_EQ(bounded, content);
			if (len > 1000) {
				EXPECT_LT(frame.size() * 20, len);
			}
		}
	}
}

TEST(Compress, AnythingButOneSoundFrameOfTheAllowedSizeIsRefused)
{
	const size_t LEN = 8193;
	std::string content = record(LEN);
	std::string frame = frameOf(content);
	std::string flipped = frame;
	flipped[frame.size() / 2] ^= 0x01;
	std::string checksum_flipped = frame;
	checksum_flipped[frame.size() - 1] ^= 0x80;
	// A frame whose header states no content size (streamed).
	std::string unsized(ZSTD_compressBound(LEN), '\0');
	{
		ZSTD_CCtx *c = ZSTD_createCCtx();
		ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 0);
		ZSTD_outBuffer out = {&unsized[0], unsized.size(), 0};
		ZSTD_inBuffer in = {content.data(), content.size(), 0};
		ASSERT_EQ(ZSTD_compressStream2(c, &out, &in, ZSTD_e_end), 0u);
		unsized.resize(out.pos);
		ZSTD_freeCCtx(c);
	}
	// A bomb: 64 MiB of zeros in a few kilobytes.
	std::string bomb = frameOf(std::string(64 << 20, '\0'));
	ASSERT_LT(bomb.size(), 8192u);
	struct Case
	{
		const char *why;
		std::string bytes;
		size_t expected; // the exact size asked for, also the bound
	} cases[] = {
		{"one byte of the data changed", flipped, LEN},
		{"the checksum changed", checksum_flipped, LEN},
		{"cut short", frame.substr(0, frame.size() - 1), LEN},
		{"only the header", frame.substr(0, 6), LEN},
		{"bytes after the frame", frame + std::string(1, '\0'), LEN},
		{"two frames", frame + frame, LEN},
		{"one byte more than allowed", frameOf(content + "x"), LEN},
		{"no content size", unsized, LEN},
		{"a bomb", bomb, LEN},
		{"not a frame", content, LEN},
		{"empty", "", LEN},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.why);
		std::string dest(c.expected, '\0');
		EXPECT_FALSE(decompressFrameExact((const u8 *)c.bytes.data(), c.bytes.size(),
				(u8 *)&dest[0], c.expected));
		std::string out;
		EXPECT_FALSE(decompressFrameBounded((const u8 *)c.bytes.data(), c.bytes.size(),
				c.expected, out));
		EXPECT_LE(out.size(), c.expected);
	}
	// A smaller record within the bound is fine for the bounded reader,
	// but not for the exact one.
	std::string small = frameOf(record(100));
	std::string out, dest(LEN, '\0');
	EXPECT_TRUE(decompressFrameBounded((const u8 *)small.data(), small.size(), LEN, out));
	EXPECT_EQ(out, record(100));
	EXPECT_FALSE(decompressFrameExact((const u8 *)small.data(), small.size(), (u8 *)&dest[0], LEN));
}

} // namespace
