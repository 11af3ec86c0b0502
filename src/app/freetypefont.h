#ifndef FREETYPEFONT_HEADER
#define FREETYPEFONT_HEADER

// The GUI's font for text in every script: glyphs rendered by FreeType from
// a chain of font files, the first file that has a glyph for a character
// drawing it; a character no file has shows as a hollow box of its own.
// Glyphs are rendered once, on first use, into texture pages of the video
// driver (white, coverage in alpha, so the draw colour tints them).
//
// Used by the main thread only (the GUI, the name labels). Under the null
// driver no texture can be written: measuring works, drawing draws nothing.

#include "common_irrlicht.h"
#include <IGUIFont.h>
#include <IVideoDriver.h>
#include <map>
#include <memory>
#include <string>
#include <vector>

// The font files looked for, in order: Latin, Greek and Cyrillic first, then
// a font with the CJK characters that the first lacks.
std::vector<std::string> defaultFontFiles();

// Text height the game asks for, pixels per em.
#define FONT_PIXEL_SIZE 16

class FreeTypeFont : public gui::IGUIFont
{
public:
	// A font from those of files that FreeType can open, at pixel_size
	// pixels per em; null when none opens (the caller keeps its bitmap
	// font). The driver must outlive the font. The caller owns the one
	// reference returned (drop()).
	static FreeTypeFont *create(video::IVideoDriver *driver, const std::vector<std::string> &files,
			u32 pixel_size = FONT_PIXEL_SIZE);
	~FreeTypeFont();

	// The files that opened, in the order glyphs are looked for.
	const std::vector<std::string> &files() const { return m_files; }
	// Which file draws c: its index in files(), or -1 when none has it
	// (the box is drawn).
	s32 fileOf(wchar_t c) const;

	// gui::IGUIFont. Text is one code point per wchar_t; '\n' starts a line.
	void draw(const core::stringw &text, const core::rect<s32> &position, video::SColor color,
			bool hcenter = false, bool vcenter = false,
			const core::rect<s32> *clip = 0) override;
	core::dimension2d<u32> getDimension(const wchar_t *text) const override;
	s32 getCharacterFromPos(const wchar_t *text, s32 pixel_x) const override;
	void setKerningWidth(s32 kerning) override { m_kerning_width = kerning; }
	void setKerningHeight(s32 kerning) override { m_kerning_height = kerning; }
	s32 getKerningWidth(const wchar_t *thisLetter = 0,
			const wchar_t *previousLetter = 0) const override;
	s32 getKerningHeight() const override { return m_kerning_height; }
	void setInvisibleCharacters(const wchar_t *s) override;

	// One line's height, pixels.
	s32 lineHeight() const { return m_line_height; }

private:
	struct Impl; // the FreeType library and faces
	struct Glyph
	{
		s32 page = -1; // -1: nothing to draw (a space)
		core::rect<s32> source; // in its page
		s32 left = 0, top = 0; // of the bitmap from the pen, top above the baseline
		s32 advance = 0;
	};
	struct Page
	{
		video::IImage *image = nullptr; // what the texture must hold
		video::ITexture *texture = nullptr; // owned by the driver
		bool dirty = false;
		s32 shelf_x = 0, shelf_y = 0, shelf_h = 0; // where the next glyph goes
	};

	FreeTypeFont(video::IVideoDriver *driver);
	const Glyph &glyph(wchar_t c) const;
	// Room for w x h pixels in a page: the page and the top left.
	bool place(s32 w, s32 h, s32 &page, core::position2d<s32> &at) const;
	// Copies a coverage bitmap (rows of pitch bytes) into a page.
	void store(Glyph &g, const u8 *coverage, s32 w, s32 h, s32 pitch) const;
	void upload() const;
	s32 lineWidth(const wchar_t *begin, const wchar_t *end) const;

	video::IVideoDriver *m_driver;
	std::unique_ptr<Impl> m_impl;
	std::vector<std::string> m_files;
	s32 m_ascent = 0, m_line_height = 0, m_pixel_size = 0;
	s32 m_kerning_width = 0, m_kerning_height = 0;
	std::wstring m_invisible;
	mutable std::map<wchar_t, Glyph> m_glyphs;
	mutable std::vector<Page> m_pages;
	mutable Glyph m_box; // the glyph of characters no file has
	mutable bool m_box_made = false;
};

#endif
