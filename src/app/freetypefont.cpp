/*
 * Draws and measures text with glyphs that FreeType renders, through an Irrlicht video driver.
 * create opens the font files; after that glyph renders each character on its first use, and store
 * puts its pixels into an image page in main memory. Measuring and drawing share that cache, so
 * even a const call that only measures may add glyphs and pages. draw first looks up all its
 * glyphs, then calls upload to bring changed pages to their textures, and then draws one batch per
 * page. That order matters, as a texture lacks new glyphs until upload has run.
 */
#include "freetypefont.h"
#include <ft2build.h>
#include FT_FREETYPE_H
#include <algorithm>
#include <cstring>

// Texture pages of glyphs, pixels a side; a glyph is kept this far from its
// neighbours so that filtering never bleeds one into another.
#define GLYPH_PAGE_SIDE 512
#define GLYPH_GAP_PX 1
// The box of a character no font has: this share of the pixel size wide and
// of the ascent high, with a line this thick.
#define BOX_WIDTH_SHARE 0.6f
#define BOX_HEIGHT_SHARE 0.75f
#define BOX_LINE_PX 1

// The order is a ranking: the first file that opens sets the line height and baseline, and a
// character is drawn from the first font that has it. Files that cannot be opened are skipped by
// create.
std::vector<std::string> defaultFontFiles()
{
	return {
		"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
		"/usr/share/fonts/truetype/wqy/wqy-microhei.ttc",
		"/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc",
	};
}

struct FreeTypeFont::Impl
{
	FT_Library library = nullptr;
	std::vector<FT_Face> faces; // in the order of m_files

	// Faces are closed before their library, because FT_Done_FreeType frees the faces it still has
	// and closing them afterwards would touch freed memory.
	~Impl()
	{
		for (FT_Face f : faces)
			FT_Done_Face(f);
		if (library)
			FT_Done_FreeType(library);
	}
};

FreeTypeFont::FreeTypeFont(video::IVideoDriver *driver) : m_driver(driver), m_impl(new Impl)
{
}

// The driver has to be alive still, as the textures are handed back to it. A page may lack its
// image when creating it failed, and its texture when it was never uploaded.
FreeTypeFont::~FreeTypeFont()
{
	for (Page &p : m_pages) {
		if (p.image)
			p.image->drop();
		if (p.texture)
			m_driver->removeTexture(p.texture);
	}
}

// Returns a font the caller owns, or null when FreeType does not start or no file can be used. On
// each early return the unique_ptr frees what was opened so far.
FreeTypeFont *FreeTypeFont::create(video::IVideoDriver *driver,
		const std::vector<std::string> &files, u32 pixel_size)
{
	std::unique_ptr<FreeTypeFont> font(new FreeTypeFont(driver));
	Impl &impl = *font->m_impl;
	if (FT_Init_FreeType(&impl.library) != 0) {
		// Keeps the destructor of Impl from closing a library that never opened.
		impl.library = nullptr;
		return nullptr;
	}
	for (const std::string &file : files) {
		FT_Face face;
		// Index 0 takes the first face of a collection such as a .ttc file.
		if (FT_New_Face(impl.library, file.c_str(), 0, &face) != 0)
			continue;
		// Fails for instance for a bitmap font that lacks this size; such a file is passed over
		// like a missing one.
		if (FT_Set_Pixel_Sizes(face, 0, pixel_size) != 0) {
			FT_Done_Face(face);
			continue;
		}
		// Both lists grow together, so an index from fileOf fits either.
		impl.faces.push_back(face);
		font->m_files.push_back(file);
	}
	if (impl.faces.empty())
		return nullptr;
	// Lines are laid out by the first font; the others share its baseline.
	const FT_Size_Metrics &m = impl.faces[0]->size->metrics;
	font->m_pixel_size = (s32)pixel_size;
	// FreeType gives these sizes in 64ths of a pixel; adding 63 rounds up. 14.25 pixels are 912,
	// and (912 + 63) >> 6 is 15.
	font->m_ascent = (s32)((m.ascender + 63) >> 6);
	font->m_line_height = (s32)((m.height + 63) >> 6);
	if (font->m_line_height < font->m_ascent)
		font->m_line_height = font->m_ascent + 1;
	return font.release();
}

s32 FreeTypeFont::fileOf(wchar_t c) const
{
	// Glyph index 0 is FreeType's answer for a character the face does not have. The result is -1
	// when no face has it.
	for (size_t i = 0; i < m_impl->faces.size(); i++)
		if (FT_Get_Char_Index(m_impl->faces[i], (FT_ULong)c) != 0)
			return (s32)i;
	return -1;
}

bool FreeTypeFont::place(s32 w, s32 h, s32 &page, core::position2d<s32> &at) const
{
	// A glyph that does not fit an empty page fits none, so it is refused before a page is added
	// for it.
	if (w + GLYPH_GAP_PX > GLYPH_PAGE_SIDE || h + GLYPH_GAP_PX > GLYPH_PAGE_SIDE)
		return false;
	if (m_pages.empty())
		m_pages.emplace_back();
	Page *p = &m_pages.back();
	// Glyphs stand side by side on shelves, each as high as its tallest glyph. At shelf_x 505 a
	// glyph 10 wide needs 505 + 10 + 1 = 516 of 512 pixels and starts the next shelf.
	if (p->shelf_x + w + GLYPH_GAP_PX > GLYPH_PAGE_SIDE) {
		// The next shelf.
		p->shelf_y += p->shelf_h + GLYPH_GAP_PX;
		p->shelf_x = 0;
		p->shelf_h = 0;
	}
	// Only the last page takes glyphs; room left on earlier ones is not used again.
	if (p->shelf_y + h + GLYPH_GAP_PX > GLYPH_PAGE_SIDE) {
		m_pages.emplace_back();
		p = &m_pages.back();
	}
	if (p->image == nullptr) {
		p->image = m_driver->createImage(video::ECF_A8R8G8B8,
				core::dimension2d<u32>(GLYPH_PAGE_SIDE, GLYPH_PAGE_SIDE));
		// Nothing has been claimed on the shelf yet, so the next glyph simply tries to create the
		// image again.
		if (p->image == nullptr)
			return false;
		// Transparent but white, like the glyph pixels: filtering at a glyph's edge then changes
		// only the alpha and brings in no dark fringe.
		p->image->fill(video::SColor(0, 255, 255, 255));
	}
	page = (s32)m_pages.size() - 1;
	at = core::position2d<s32>(p->shelf_x, p->shelf_y);
	p->shelf_x += w + GLYPH_GAP_PX;
	p->shelf_h = std::max(p->shelf_h, h);
	return true;
}

// Writes coverage (0 to 255) as the alpha of white pixels, so that draw can tint them with any
// colour. pitch is the bytes from one row to the next, which may be more than w. When there are no
// pixels or no room, g keeps its page, and draw passes over glyphs whose page is negative.
void FreeTypeFont::store(Glyph &g, const u8 *coverage, s32 w, s32 h, s32 pitch) const
{
	if (w <= 0 || h <= 0)
		return;
	s32 page;
	core::position2d<s32> at;
	if (!place(w, h, page, at))
		return;
	Page &p = m_pages[page];
	for (s32 y = 0; y < h; y++)
		for (s32 x = 0; x < w; x++)
			p.image->setPixel(at.X + x, at.Y + y,
					video::SColor(coverage[y * pitch + x], 255, 255, 255));
	// Only the image has the glyph so far; the mark makes the next upload bring it to the texture.
	p.dirty = true;
	g.page = page;
	g.source = core::rect<s32>(at.X, at.Y, at.X + w, at.Y + h);
}

// The returned reference stays good while further glyphs are added, since a std::map does not move
// its entries.
const FreeTypeFont::Glyph &FreeTypeFont::glyph(wchar_t c) const
{
	std::map<wchar_t, Glyph>::iterator found = m_glyphs.find(c);
	if (found != m_glyphs.end())
		return found->second;

	s32 file = fileOf(c);
	if (file < 0) {
		// The box is rendered once, and every character without a font gets a copy of m_box that
		// points at the same pixels. At pixel size 16 and ascent 15 it is 9 wide and 11 high; the
		// minimum of 3 keeps a hole inside the lines.
		if (!m_box_made) {
			// A hollow box on the baseline, as wide as a narrow letter.
			s32 w = std::max(3, (s32)(m_pixel_size * BOX_WIDTH_SHARE));
			s32 h = std::max(3, (s32)(m_ascent * BOX_HEIGHT_SHARE));
			std::vector<u8> box(w * h, 0);
			for (s32 y = 0; y < h; y++)
				for (s32 x = 0; x < w; x++)
					if (x < BOX_LINE_PX || y < BOX_LINE_PX || x >= w - BOX_LINE_PX ||
							y >= h - BOX_LINE_PX)
						box[y * w + x] = 255;
			// One pixel left of the box and, with an advance of w + 2, one to its right keep
			// neighbouring boxes apart. A top equal to the height stands it on the baseline.
			m_box.left = 1;
			m_box.top = h;
			m_box.advance = w + 2;
			store(m_box, box.data(), w, h, w);
			m_box_made = true;
		}
		return m_glyphs[c] = m_box;
	}

	Glyph g;
	FT_Face face = m_impl->faces[file];
	// A character that fails to load is cached as well, without a picture, and is not tried again.
	if (FT_Load_Char(face, (FT_ULong)c, FT_LOAD_RENDER | FT_LOAD_TARGET_NORMAL) == 0) {
		FT_GlyphSlot slot = face->glyph;
		g.left = slot->bitmap_left;
		g.top = slot->bitmap_top;
		// The advance is in 64ths too, but rounded to the nearest pixel: 9.5 is 608 and gives 10,
		// 9.25 is 592 and gives 9.
		g.advance = (s32)((slot->advance.x + 32) >> 6);
		const FT_Bitmap &b = slot->bitmap;
		// Takes only 8-bit grey bitmaps whose rows run from the top down, the layout store reads.
		// Others keep their advance but show nothing. The pixels must be copied now, as the face
		// reuses its slot for the next character.
		if (b.pixel_mode == FT_PIXEL_MODE_GRAY && b.buffer != nullptr && b.pitch > 0)
			store(g, b.buffer, (s32)b.width, (s32)b.rows, b.pitch);
	}
	return m_glyphs[c] = g;
}

void FreeTypeFont::upload() const
{
	for (size_t i = 0; i < m_pages.size(); i++) {
		Page &p = m_pages[i];
		if (!p.dirty || p.image == nullptr)
			continue;
		p.dirty = false;
		if (p.texture == nullptr) {
			// No mipmaps: the glyphs are drawn at their own size.
			bool mipmaps = m_driver->getTextureCreationFlag(video::ETCF_CREATE_MIP_MAPS);
			// The flag belongs to the driver and would affect other textures, so its old value is
			// put back after this one is made.
			m_driver->setTextureCreationFlag(video::ETCF_CREATE_MIP_MAPS, false);
			// The font's address and the page number keep the names of different fonts and pages
			// apart in the driver.
			std::string name = "freetype-glyphs-" + std::to_string((size_t)this) + "-" +
					std::to_string(i);
			p.texture = m_driver->addTexture(name.c_str(), p.image);
			m_driver->setTextureCreationFlag(video::ETCF_CREATE_MIP_MAPS, mipmaps);
			continue;
		}
		void *dest = p.texture->lock();
		if (dest == nullptr)
			continue; // a driver without real textures
		core::dimension2d<u32> size = p.texture->getSize();
		// A driver may give the texture another size or colour format than asked for. A plain copy
		// serves only when both match; otherwise the image is converted.
		if (size == p.image->getDimension() && p.texture->getColorFormat() == video::ECF_A8R8G8B8)
			memcpy(dest, p.image->lock(), p.image->getImageDataSizeInBytes());
		else
			p.image->copyToScaling(dest, size.Width, size.Height, p.texture->getColorFormat(),
					p.texture->getPitch());
		p.image->unlock();
		p.texture->unlock();
	}
}

s32 FreeTypeFont::getKerningWidth(const wchar_t *, const wchar_t *) const
{
	// One fixed extra width for all pairs of characters; the arguments play no part.
	return m_kerning_width;
}

void FreeTypeFont::setInvisibleCharacters(const wchar_t *s)
{
	// Null empties the set. Characters in it are not drawn, but draw still moves on by their
	// width.
	m_invisible = s ? s : L"";
}

s32 FreeTypeFont::lineWidth(const wchar_t *begin, const wchar_t *end) const
{
	s32 w = 0;
	// end is not included. The extra width is added after the last character too, just as draw
	// moves its pen.
	for (const wchar_t *c = begin; c != end; c++)
		w += glyph(*c).advance + m_kerning_width;
	return w;
}

core::dimension2d<u32> FreeTypeFont::getDimension(const wchar_t *text) const
{
	s32 width = 0, lines = 1;
	const wchar_t *line = text;
	// The closing 0 ends a line like a line break does, so the last line is measured too. Empty
	// text counts as one line, and "ab\n" as two.
	for (const wchar_t *c = text;; c++) {
		if (*c == L'\n' || *c == 0) {
			const wchar_t *end = c;
			if (end > line && end[-1] == L'\r')
				end--;
			width = std::max(width, lineWidth(line, end));
			if (*c == 0)
				break;
			lines++;
			line = c + 1;
		}
	}
	// The extra height goes only between lines: three lines of 18 with an extra 2 are 3 * 18 + 2 *
	// 2 = 58 high.
	return core::dimension2d<u32>((u32)width,
			(u32)(lines * m_line_height + (lines - 1) * m_kerning_height));
}

s32 FreeTypeFont::getCharacterFromPos(const wchar_t *text, s32 pixel_x) const
{
	s32 x = 0;
	for (s32 i = 0; text[i] != 0; i++) {
		x += glyph(text[i]).advance + m_kerning_width;
		// Finds the first character whose right edge reaches pixel_x: with advances of 10,
		// position 15 gives index 1 and position 10 still index 0. -1 means the text ends before
		// it.
		if (x >= pixel_x)
			return i;
	}
	return -1;
}

void FreeTypeFont::draw(const core::stringw &text, const core::rect<s32> &position,
		video::SColor color, bool hcenter, bool vcenter, const core::rect<s32> *clip)
{
	const wchar_t *s = text.c_str();
	core::dimension2d<u32> dim = getDimension(s);
	core::position2d<s32> pen = position.UpperLeftCorner;
	// The size is unsigned, so it is cast to keep the difference signed: text wider than the
	// rectangle then sticks out evenly on both sides.
	if (hcenter)
		pen.X += (position.getWidth() - (s32)dim.Width) / 2;
	if (vcenter)
		pen.Y += (position.getHeight() - (s32)dim.Height) / 2;
	// The block is centred as a whole by its widest line; each further line starts at this same
	// left edge.
	s32 line_left = pen.X;

	// Every glyph first (so each page holds them all), then one batch a page.
	struct Item
	{
		s32 page;
		core::position2d<s32> at;
		core::rect<s32> source;
	};
	std::vector<Item> items;
	for (const wchar_t *c = s; *c != 0; c++) {
		if (*c == L'\r')
			continue;
		if (*c == L'\n') {
			pen.X = line_left;
			pen.Y += m_line_height + m_kerning_height;
			continue;
		}
		const Glyph &g = glyph(*c);
		// g.top counts upwards from the baseline, which lies m_ascent below the pen. With the pen
		// at 100, ascent 15 and top 11, the picture starts at 104. Characters without a picture,
		// such as a space, only move the pen.
		if (g.page >= 0 && m_invisible.find(*c) == std::wstring::npos)
			items.push_back(Item{g.page,
					core::position2d<s32>(pen.X + g.left, pen.Y + m_ascent - g.top), g.source});
		pen.X += g.advance + m_kerning_width;
	}
	upload();
	for (size_t page = 0; page < m_pages.size(); page++) {
		if (m_pages[page].texture == nullptr)
			continue;
		core::array<core::position2d<s32>> at;
		core::array<core::rect<s32>> sources;
		for (const Item &i : items)
			if (i.page == (s32)page) {
				at.push_back(i.at);
				sources.push_back(i.source);
			}
		// The texture's alpha shapes the glyphs, and color tints their white pixels.
		if (at.size() > 0)
			m_driver->draw2DImageBatch(m_pages[page].texture, at, sources, clip, color, true);
	}
}
