// The FreeType font with its chain of font files, measured under the null
// driver (no textures there: what is drawn is checked by the picture tests).

#include "freetypefont.h"
#include "game.h"
#include "globals.h"
#include "tempdir.h"
#include <fstream>
#include <gtest/gtest.h>
#include <irrlicht.h>

namespace
{

// A code point of a private plane that no font of the chain draws.
const wchar_t NO_FONT_HAS_IT = 0x10FFFD;

class FontTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		m_device = createDevice(video::EDT_NULL);
		ASSERT_NE(m_device, nullptr);
		m_font = FreeTypeFont::create(m_device->getVideoDriver(), defaultFontFiles());
		ASSERT_NE(m_font, nullptr) << "no font file: scripts/install-deps installs them";
	}
	void TearDown() override
	{
		if (m_font)
			m_font->drop();
		if (m_device)
			m_device->drop();
	}
	IrrlichtDevice *m_device = nullptr;
	FreeTypeFont *m_font = nullptr;
};

TEST_F(FontTest, EachCharacterComesFromTheFirstFileThatHasIt)
{
	ASSERT_GE(m_font->files().size(), 2u) << "the CJK font is missing";
	EXPECT_NE(m_font->files()[0].find("DejaVuSans"), std::string::npos);
	struct Case
	{
		const char *what;
		wchar_t c;
		s32 file;
	} cases[] = {
		{"ASCII", L'A', 0},
		{"Latin with a diaeresis", L'\u00fc', 0},
		{"sharp s", L'\u00df', 0},
		{"Cyrillic", L'\u0416', 0},
		{"Greek", L'\u03a9', 0},
		{"CJK ideograph", L'\u65e5', 1},
		{"kana", L'\u3042', 1},
		{"Hangul", L'\uac00', 1},
		{"no font has it", NO_FONT_HAS_IT, -1},
	};
	for (auto &c : cases) {
		EXPECT_EQ(m_font->fileOf(c.c), c.file) << c.what;
		// Every character takes room, the one no font has too (its box).
		std::wstring one(1, c.c);
		EXPECT_GT(m_font->getDimension(one.c_str()).Width, 0u) << c.what;
	}
}

TEST_F(FontTest, MeasuresLinesAndFindsCharactersByPosition)
{
	s32 h = m_font->lineHeight();
	EXPECT_GE(h, FONT_PIXEL_SIZE);
	EXPECT_LE(h, 2 * FONT_PIXEL_SIZE);
	core::dimension2d<u32> one = m_font->getDimension(L"Gr\u00fc\u00dfe");
	core::dimension2d<u32> two = m_font->getDimension(L"Gr\u00fc\u00dfe\n\u65e5\u672c");
	EXPECT_EQ(one.Height, (u32)h);
	EXPECT_EQ(two.Height, (u32)(2 * h));
	EXPECT_EQ(two.Width, std::max(one.Width, m_font->getDimension(L"\u65e5\u672c").Width));
	// Widths add up along a line.
	EXPECT_EQ(m_font->getDimension(L"ab").Width,
			m_font->getDimension(L"a").Width + m_font->getDimension(L"b").Width);
	EXPECT_EQ(m_font->getCharacterFromPos(L"ab", 1), 0);
	EXPECT_EQ(m_font->getCharacterFromPos(L"ab", (s32)m_font->getDimension(L"a").Width + 1), 1);
	EXPECT_EQ(m_font->getCharacterFromPos(L"ab", 1000), -1);
	// Drawing without textures draws nothing and breaks nothing.
	m_font->draw(L"Gr\u00fc\u00dfe \u65e5\u672c", core::rect<s32>(0, 0, 100, 20),
			video::SColor(255, 255, 255, 255));
}

TEST(FontFiles, NoFileThatOpensMeansNoFontAndTheBitmapFontInstead)
{
	std::string dir = makeTempDir("gm_font_test");
	std::string not_a_font = dir + "/not_a_font.ttf";
	std::ofstream(not_a_font) << "no font here";
	IrrlichtDevice *device = createDevice(video::EDT_NULL);
	ASSERT_NE(device, nullptr);
	video::IVideoDriver *driver = device->getVideoDriver();
	EXPECT_EQ(FreeTypeFont::create(driver, {}), nullptr);
	EXPECT_EQ(FreeTypeFont::create(driver, {dir + "/missing.ttf", not_a_font}), nullptr);
	FreeTypeFont *later = FreeTypeFont::create(driver, {not_a_font, defaultFontFiles()[0]});
	ASSERT_NE(later, nullptr) << "a file that opens after one that does not";
	EXPECT_EQ(later->files().size(), 1u);
	later->drop();

	// The game's skin: FreeType with font files, the bitmap font of the
	// data folder without.
	std::string old_data = g_data_dir;
	g_data_dir = std::string(GM_SOURCE_DIR) + "/data";
	struct Case
	{
		std::vector<std::string> files;
		gui::EGUI_FONT_TYPE type;
	} cases[] = {{defaultFontFiles(), gui::EGFT_CUSTOM}, {{not_a_font}, gui::EGFT_BITMAP}};
	for (auto &c : cases) {
		GameWindow w;
		w.device = device;
		w.driver = driver;
		w.smgr = device->getSceneManager();
		w.guienv = device->getGUIEnvironment();
		w.loading_text = nullptr;
		setUpSkin(w, c.files);
		EXPECT_EQ(w.guienv->getSkin()->getFont()->getType(), c.type);
		EXPECT_GT(w.text_height, 10);
	}
	g_data_dir = old_data;
	device->drop();
	removeTree(dir);
}

} // namespace
