// A block's face mesh: one quad per visible face between air and a known
// solid node, merged along rows of equal material and similar light.

#include "mapblock.h"
#include "map.h"
#include <matrix4.h>
#include <cmath>
#include <memory>
#include <vector>

namespace
{

// Face light by the direction the face looks: the sides facing +X/+Z are
// the darkest, top and bottom get the full light.
const light_t FACE_LIGHT_POSITIVE_SIDE = 0.7f;
const light_t FACE_LIGHT_NEGATIVE_SIDE = 0.9f;
const light_t FACE_LIGHT_VERTICAL = 1.0f;

// Two neighbouring faces merge while |light - first light| stays below this
// share of (first light + FACE_MERGE_BIAS).
const f32 FACE_MERGE_LIMIT = 0.2f;
const f32 FACE_MERGE_BIAS = 0.01f;

// Light of a face toward water, before the direction's factor: water stops
// light, and a face under it would be black.
const light_t UNDER_WATER_FACE_LIGHT = 0.35f;

// A scale this close to 1 counts as unscaled for the texture repeat.
const f32 SCALE_ONE_TOLERANCE = 0.001f;

light_t faceLightFactor(v3s16 face_dir)
{
	if (face_dir.X == 1 || face_dir.Z == 1)
		return FACE_LIGHT_POSITIVE_SIDE;
	if (face_dir.X == -1 || face_dir.Z == -1)
		return FACE_LIGHT_NEGATIVE_SIDE;
	return FACE_LIGHT_VERTICAL;
}

// The rotation that takes (0,0,1) to dir, applied to v. The six axis
// directions are what the engine's rotate-from-to matrix gives for them,
// written out; any other direction goes through the matrix itself.
v3f rotateFromPlusZ(v3f v, v3f dir)
{
	if (dir == v3f(1, 0, 0))
		return v3f(v.Z, v.Y, -v.X);
	if (dir == v3f(-1, 0, 0))
		return v3f(-v.Z, v.Y, v.X);
	if (dir == v3f(0, 1, 0))
		return v3f(v.X, v.Z, -v.Y);
	if (dir == v3f(0, -1, 0))
		return v3f(v.X, -v.Z, v.Y);
	if (dir == v3f(0, 0, 1))
		return v;
	if (dir == v3f(0, 0, -1))
		return v3f(-v.X, -v.Y, -v.Z);
	core::matrix4 m;
	m.buildRotateFromTo(v3f(0, 0, 1), dir);
	m.rotateVect(v);
	return v;
}

u8 lightToColour(light_t light)
{
	// Light is 0...1 by construction; the clamp only keeps the cast defined.
	if (light < 0)
		light = 0;
	if (light > 1)
		light = 1;
	return (u8)(light * 255);
}

// Face light from the two nodes, as getFaceLight defines it.
inline light_t faceLightOf(const MapNode &n, const MapNode &front, v3s16 face_dir)
{
	light_t factor = faceLightFactor(face_dir);
	if (n.transparent())
		return factor * n.light;
	return factor * front.light;
}

// Torch light alone, for drawing at night: a node's one light value holds
// the brighter of sunlight and torch light, so under the open sky (sunlight
// 1.0 everywhere) it cannot tell what a torch adds. It is found again here
// as the map's lighting spreads it: LIGHT_TORCH at the torch, times
// LIGHT_SPREAD_FACTOR for each step through transparent nodes, out to
// TORCH_REACH steps.
const s32 TORCH_REACH = 8;

// The torch light of a block and its one-node padding, indexed like
// PaddedNodeReader (x fastest, -1...16 on each axis). Empty when no torch
// lies within reach: the common case costs 27 block lookups.
class TorchLight
{
public:
	static const s32 SIDE = MAPBLOCK_SIDE + 2;

	void load(MapBlock *block, NodeContainer *parent)
	{
		m_light.clear();
		Map *map = dynamic_cast<Map *>(parent);
		if (map == NULL)
			return;
		v3s16 bp = block->getPos();
		std::vector<v3s16> torches;
		for (s16 dz = -1; dz <= 1; dz++)
			for (s16 dy = -1; dy <= 1; dy++)
				for (s16 dx = -1; dx <= 1; dx++) {
					MapBlock *b = (dx == 0 && dy == 0 && dz == 0)
							? block
							: map->getBlockNoCreateNoEx(bp + v3s16(dx, dy, dz));
					if (b == NULL || b->torchCount() == 0)
						continue;
					v3s16 rel = b->getPosRelative();
					for (s16 z = 0; z < MAPBLOCK_SIDE; z++)
						for (s16 y = 0; y < MAPBLOCK_SIDE; y++)
							for (s16 x = 0; x < MAPBLOCK_SIDE; x++)
								if (b->getNodePtr(x, y, z)->d == MATERIAL_TORCH)
									torches.push_back(rel + v3s16(x, y, z));
				}
		v3s16 origin = block->getPosRelative() - v3s16(1, 1, 1);
		for (const v3s16 &t : torches) {
			v3s16 d = t - origin;
			// Nearer than TORCH_REACH to the padded block on every axis.
			if (d.X < -TORCH_REACH || d.X >= SIDE + TORCH_REACH || d.Y < -TORCH_REACH ||
					d.Y >= SIDE + TORCH_REACH || d.Z < -TORCH_REACH ||
					d.Z >= SIDE + TORCH_REACH)
				continue;
			if (m_light.empty())
				m_light.assign(SIDE * SIDE * SIDE, 0.0f);
			spread(map, t, origin);
		}
	}

	// At padded-local p (-1...16); 0 without torches.
	light_t at(v3s16 p) const
	{
		if (m_light.empty())
			return 0.0f;
		return m_light[((p.Z + 1) * SIDE + (p.Y + 1)) * SIDE + (p.X + 1)];
	}
	bool empty() const { return m_light.empty(); }

private:
	// Breadth first from the torch through transparent nodes, within a
	// cube of TORCH_REACH around it.
	void spread(Map *map, v3s16 torch, v3s16 origin)
	{
		const s32 W = 2 * TORCH_REACH + 1;
		std::vector<u8> seen(W * W * W, 0);
		auto cube = [&](v3s16 p) {
			v3s16 d = p - torch + v3s16(TORCH_REACH, TORCH_REACH, TORCH_REACH);
			return (d.Z * W + d.Y) * W + d.X;
		};
		static const v3s16 dirs[6] = {v3s16(1, 0, 0), v3s16(-1, 0, 0), v3s16(0, 1, 0),
				v3s16(0, -1, 0), v3s16(0, 0, 1), v3s16(0, 0, -1)};
		std::vector<v3s16> ring{torch}, next;
		seen[cube(torch)] = 1;
		light_t light = LIGHT_TORCH;
		MapBlock *cached = NULL;
		for (s32 step = 0; step <= TORCH_REACH && !ring.empty(); step++) {
			next.clear();
			for (const v3s16 &p : ring) {
				v3s16 local = p - origin;
				if (local.X >= 0 && local.X < SIDE && local.Y >= 0 && local.Y < SIDE &&
						local.Z >= 0 && local.Z < SIDE) {
					light_t &l = m_light[(local.Z * SIDE + local.Y) * SIDE + local.X];
					if (light > l)
						l = light;
				}
				if (step == TORCH_REACH)
					continue;
				for (const v3s16 &d : dirs) {
					v3s16 q = p + d;
					v3s16 c = q - torch;
					if (std::abs(c.X) > TORCH_REACH || std::abs(c.Y) > TORCH_REACH ||
							std::abs(c.Z) > TORCH_REACH || seen[cube(q)])
						continue;
					seen[cube(q)] = 1;
					v3s16 qb = Map::getNodeBlockPos(q);
					if (cached == NULL || cached->getPos() != qb)
						cached = map->getBlockNoCreateNoEx(qb);
					if (cached == NULL)
						continue; // not loaded: lets no light through
					if (cached->getNodePtr(q - cached->getPosRelative())->transparent())
						next.push_back(q);
				}
			}
			ring.swap(next);
			light *= LIGHT_SPREAD_FACTOR;
		}
	}

	std::vector<light_t> m_light;
};

// What a face shows of its node's light: sunlight scaled by the daylight,
// torch light as it is, whichever is brighter.
inline light_t shownLight(light_t light, light_t torch, f32 daylight)
{
	light_t sun = light * daylight;
	return torch > sun ? (torch < light ? torch : light) : sun;
}

// A row is read through a cursor: the three values of the face at the
// current position, and a step to the next position.

// Reading through the block's own parent-aware access: the reference every
// other reading must agree with.
class DirectRowCursor
{
public:
	DirectRowCursor(MapBlock *block, const TorchLight &torch, f32 daylight, v3s16 start,
			v3s16 translate_dir, v3s16 face_dir) :
			m_block(block), m_torch(torch), m_daylight(daylight), m_p(start),
			m_translate(translate_dir), m_face_dir(face_dir)
	{
	}
	u8 material0() { return m_block->getNodeMaterial(m_p); }
	u8 material1() { return m_block->getNodeMaterial(m_p + m_face_dir); }
	light_t light()
	{
		light_t factor = faceLightFactor(m_face_dir);
		light_t l = m_block->getFaceLight(m_p, m_face_dir);
		if (m_torch.empty() && m_daylight == 1.0f)
			return l;
		light_t torch = 0;
		try {
			bool first = m_block->getNodeParent(m_p).transparent();
			torch = factor * m_torch.at(first ? m_p : m_p + m_face_dir);
		} catch (InvalidPositionException &) {
			return 0.0;
		}
		return shownLight(l, torch, m_daylight);
	}
	void advance() { m_p += m_translate; }

private:
	MapBlock *m_block;
	const TorchLight &m_torch;
	f32 m_daylight;
	v3s16 m_p, m_translate, m_face_dir;
};

struct DirectNodeReader
{
	MapBlock *block;
	TorchLight torch;
	f32 daylight;

	DirectRowCursor row(v3s16 start, v3s16 translate_dir, v3s16 face_dir)
	{
		return DirectRowCursor(block, torch, daylight, start, translate_dir, face_dir);
	}
	f32 daylightShare() const { return daylight; }
	bool rowMayHaveFaces(v3s16, u16, v3s16, v3s16) { return true; }
};

// A copy of the block's materials and light with one layer of the six
// face-neighbour planes around them, read once per rebuild. Reading through
// the parent costs a map lookup per node, and an exception per node toward
// a missing neighbour; here a missing neighbour costs one lookup for its
// whole plane. Edges and corners of the padding are never read.
class PaddedNodeReader
{
public:
	static const s32 SIDE = MAPBLOCK_SIDE + 2;
	static const s32 COUNT = SIDE * SIDE * SIDE;

	class Cursor
	{
	public:
		Cursor(const PaddedNodeReader &r, s32 i, s32 step, s32 front, light_t factor) :
				m_r(r), m_i(i), m_step(step), m_front(front), m_factor(factor)
		{
		}
		u8 material0() { return m_r.m_material[m_i]; }
		u8 material1() { return m_r.m_material[m_i + m_front]; }
		light_t light()
		{
			s32 j = m_i + m_front;
			if (!m_r.m_readable[m_i] || !m_r.m_readable[j])
				return 0.0;
			s32 k = MapNode(m_r.m_material[m_i]).transparent() ? m_i : j;
			light_t l = m_factor * m_r.m_light[k];
			if (m_r.m_torch_light.empty())
				return m_r.m_daylight == 1.0f ? l : l * m_r.m_daylight;
			return shownLight(l, m_factor * m_r.m_torch_light[k], m_r.m_daylight);
		}
		void advance() { m_i += m_step; }

	private:
		const PaddedNodeReader &m_r;
		s32 m_i, m_step, m_front;
		light_t m_factor;
	};

	// Fills the copy; unreadable nodes read as MATERIAL_UNKNOWN.
	void load(MapBlock *block, NodeContainer *parent, f32 daylight)
	{
		m_daylight = daylight;
		TorchLight torch;
		torch.load(block, parent);
		m_torch_light.clear();
		if (!torch.empty()) {
			m_torch_light.resize(COUNT);
			for (s16 z = -1; z <= MAPBLOCK_SIDE; z++)
				for (s16 y = -1; y <= MAPBLOCK_SIDE; y++)
					for (s16 x = -1; x <= MAPBLOCK_SIDE; x++)
						m_torch_light[index(x, y, z)] = torch.at(v3s16(x, y, z));
		}
		for (s16 z = 0; z < MAPBLOCK_SIDE; z++)
			for (s16 y = 0; y < MAPBLOCK_SIDE; y++) {
				const MapNode *row = block->getNodePtr(0, y, z);
				s32 i = index(0, y, z);
				for (s16 x = 0; x < MAPBLOCK_SIDE; x++)
					set(i + x, row[x]);
			}
		static const v3s16 dirs[6] = {v3s16(1, 0, 0), v3s16(-1, 0, 0), v3s16(0, 1, 0),
				v3s16(0, -1, 0), v3s16(0, 0, 1), v3s16(0, 0, -1)};
		Map *map = dynamic_cast<Map *>(parent);
		for (const v3s16 &dir : dirs) {
			if (map != NULL)
				readPlaneFromMap(block, map, dir);
			else
				readPlaneNodeByNode(block, dir);
		}
	}

	f32 daylightShare() const { return m_daylight; }

	Cursor row(v3s16 start, v3s16 translate_dir, v3s16 face_dir) const
	{
		return Cursor(*this, index(start.X, start.Y, start.Z), stride(translate_dir),
				stride(face_dir), faceLightFactor(face_dir));
	}

	// A face needs air on exactly one side and a readable node on the other;
	// a row with no such position makes no face whatever the light.
	bool rowMayHaveFaces(v3s16 start, u16 length, v3s16 translate_dir, v3s16 face_dir) const
	{
		s32 i = index(start.X, start.Y, start.Z);
		s32 step = stride(translate_dir), front = stride(face_dir);
		for (u16 k = 0; k < length; k++, i += step) {
			u8 a = m_material[i], b = m_material[i + front];
			// Toward an unreadable node (a missing neighbour) no face is made.
			if (a != MATERIAL_UNKNOWN && b != MATERIAL_UNKNOWN &&
					((a == MATERIAL_AIR) != (b == MATERIAL_AIR) ||
							(a == MATERIAL_WATER) != (b == MATERIAL_WATER)))
				return true;
		}
		return false;
	}

private:
	static s32 index(s32 x, s32 y, s32 z)
	{
		return ((z + 1) * SIDE + (y + 1)) * SIDE + (x + 1);
	}
	static s32 stride(v3s16 d) { return (d.Z * SIDE + d.Y) * SIDE + d.X; }

	void set(s32 i, const MapNode &n)
	{
		m_material[i] = n.d;
		m_light[i] = n.light;
		m_readable[i] = 1;
	}
	void setUnreadable(s32 i)
	{
		m_material[i] = MATERIAL_UNKNOWN;
		m_light[i] = 0.0;
		m_readable[i] = 0;
	}

	// Each position of the plane toward dir (in the padding) with where it
	// lies in the neighbour block.
	template <class F> static void forPlane(v3s16 dir, F f)
	{
		for (s16 a = 0; a < MAPBLOCK_SIDE; a++)
			for (s16 b = 0; b < MAPBLOCK_SIDE; b++) {
				v3s16 p;
				if (dir.X != 0)
					p = v3s16(dir.X > 0 ? MAPBLOCK_SIDE : -1, a, b);
				else if (dir.Y != 0)
					p = v3s16(a, dir.Y > 0 ? MAPBLOCK_SIDE : -1, b);
				else
					p = v3s16(a, b, dir.Z > 0 ? MAPBLOCK_SIDE : -1);
				f(p, p - dir * MAPBLOCK_SIDE);
			}
	}

	void readPlaneFromMap(MapBlock *block, Map *map, v3s16 dir)
	{
		MapBlock *nb = map->getBlockNoCreateNoEx(block->getPos() + dir);
		forPlane(dir, [&](v3s16 p, v3s16 q) {
			if (nb != NULL)
				set(index(p.X, p.Y, p.Z), *nb->getNodePtr(q));
			else
				setUnreadable(index(p.X, p.Y, p.Z));
		});
	}

	void readPlaneNodeByNode(MapBlock *block, v3s16 dir)
	{
		forPlane(dir, [&](v3s16 p, v3s16 q) {
			(void)q;
			s32 i = index(p.X, p.Y, p.Z);
			try {
				set(i, block->getNodeParent(p));
			} catch (InvalidPositionException &) {
				setUnreadable(i);
			}
		});
	}

	u8 m_material[COUNT];
	u8 m_readable[COUNT];
	light_t m_light[COUNT];
	std::vector<light_t> m_torch_light; // like m_light; empty without torches near
	f32 m_daylight = 1.0f;
};

// The row scan shared by the direct and the padded reading.
template <class Reader>
void scanFaceRow(MapBlock *block, Reader &reader, v3s16 startpos, u16 length,
		v3s16 translate_dir, v3s16 face_dir, core::list<FastFace *> &dest)
{
	if (length == 0 || !reader.rowMayHaveFaces(startpos, length, translate_dir, face_dir))
		return;
	v3f pos_relative_f(block->getPosRelative().X, block->getPosRelative().Y,
			block->getPosRelative().Z);
	v3f translate_f(translate_dir.X, translate_dir.Y, translate_dir.Z);
	v3f face_dir_f(face_dir.X, face_dir.Y, face_dir.Z);

	auto cursor = reader.row(startpos, translate_dir, face_dir);
	v3s16 p = startpos;
	u8 material0 = cursor.material0();
	u8 material1 = cursor.material1();
	light_t light = cursor.light();
	u16 run_length = 0;

	for (u16 j = 0; j < length; j++) {
		bool next_is_different = true;
		v3s16 p_next;
		u8 next_material0 = 0;
		u8 next_material1 = 0;
		light_t next_light = 0;

		run_length++;

		if (j != length - 1) {
			p_next = p + translate_dir;
			cursor.advance();
			next_material0 = cursor.material0();
			next_material1 = cursor.material1();
			next_light = cursor.light();
			if (next_material0 == material0 && next_material1 == material1 &&
					std::fabs(next_light - light) / (light + FACE_MERGE_BIAS) <
							FACE_MERGE_LIMIT)
				next_is_different = false;
		}

		if (next_is_different) {
			// Toward air every other node shows its face; toward water every
			// node but air, seen through the water.
			bool known = material0 != MATERIAL_UNKNOWN && material1 != MATERIAL_UNKNOWN &&
					material0 != material1;
			bool toward_air = material0 == MATERIAL_AIR || material1 == MATERIAL_AIR;
			bool toward_water = !toward_air &&
					(material0 == MATERIAL_WATER || material1 == MATERIAL_WATER);
			if (known && (toward_air || toward_water)) {
				// Water stops light, so a face under it has none of its own:
				// it gets a dim share, seen through the water's tint.
				light_t face_light = light;
				if (toward_water) {
					// The share seen through the water is of the daylight.
					light_t least = faceLightFactor(face_dir) * UNDER_WATER_FACE_LIGHT *
							reader.daylightShare();
					if (face_light < least)
						face_light = least;
				}
				u8 shown = toward_air ? (material0 != MATERIAL_AIR ? material0 : material1)
									  : (material0 != MATERIAL_WATER ? material0 : material1);
				// p is the run's last position; sp is its middle.
				v3f sp(p.X, p.Y, p.Z);
				sp -= translate_f * ((f32)(run_length - 1) / 2.0f);
				v3f scale(1, 1, 1);
				if (translate_dir.X != 0)
					scale.X = run_length;
				if (translate_dir.Y != 0)
					scale.Y = run_length;
				if (translate_dir.Z != 0)
					scale.Z = run_length;
				FastFace *f;
				if (shown == material0)
					f = MapBlock::makeFastFace(material0, face_light, sp, face_dir_f, scale,
							pos_relative_f);
				else
					f = MapBlock::makeFastFace(material1, face_light, sp + face_dir_f,
							-face_dir_f, scale, pos_relative_f);
				f->under_water = toward_water;
				dest.push_back(f);
			}
			run_length = 0;
			material0 = next_material0;
			material1 = next_material1;
			light = next_light;
		}
		p = p_next;
	}
}

// The three scans of a whole block: faces looking +Y, +X and +Z. Starting
// at -1 covers the block's lower boundary planes too.
template <class Reader>
void scanBlockFaces(MapBlock *block, Reader &reader, core::list<FastFace *> &dest)
{
	for (s16 y = -1; y < MAPBLOCK_SIDE; y++)
		for (s16 z = 0; z < MAPBLOCK_SIDE; z++)
			scanFaceRow(block, reader, v3s16(0, y, z), MAPBLOCK_SIDE, v3s16(1, 0, 0),
					v3s16(0, 1, 0), dest);
	for (s16 x = -1; x < MAPBLOCK_SIDE; x++)
		for (s16 y = 0; y < MAPBLOCK_SIDE; y++)
			scanFaceRow(block, reader, v3s16(x, y, 0), MAPBLOCK_SIDE, v3s16(0, 0, 1),
					v3s16(1, 0, 0), dest);
	for (s16 z = -1; z < MAPBLOCK_SIDE; z++)
		for (s16 y = 0; y < MAPBLOCK_SIDE; y++)
			scanFaceRow(block, reader, v3s16(0, y, z), MAPBLOCK_SIDE, v3s16(1, 0, 0),
					v3s16(0, 0, 1), dest);
}

} // namespace

u8 MapBlock::getNodeMaterial(v3s16 p)
{
	try {
		return getNodeParent(p).d;
	} catch (InvalidPositionException &) {
		return MATERIAL_UNKNOWN;
	}
}

light_t MapBlock::getFaceLight(v3s16 p, v3s16 face_dir)
{
	try {
		MapNode n = getNodeParent(p);
		MapNode front = getNodeParent(p + face_dir);
		return faceLightOf(n, front, face_dir);
	} catch (InvalidPositionException &) {
		return 0.0;
	}
}

FastFace *MapBlock::makeFastFace(u8 material, light_t light, v3f p, v3f dir, v3f scale,
		v3f posRelative_f)
{
	const f32 h = NODE_SIZE / 2;
	FastFace *f = new FastFace;
	f->material = material;
	f->dir = dir;

	// A face looking +Z, turned to look along dir.
	v3f corners[4] = {v3f(h, -h, h), v3f(-h, -h, h), v3f(-h, h, h), v3f(h, h, h)};
	v3f origin = (p + posRelative_f) * NODE_SIZE;
	for (u16 i = 0; i < 4; i++) {
		corners[i] = rotateFromPlusZ(corners[i], dir);
		corners[i].X *= scale.X;
		corners[i].Y *= scale.Y;
		corners[i].Z *= scale.Z;
		corners[i] += origin;
	}

	// The texture repeats once per node along a merged row.
	f32 abs_scale = 1.0;
	if (std::fabs(scale.X - 1.0f) > SCALE_ONE_TOLERANCE)
		abs_scale = scale.X;
	else if (std::fabs(scale.Y - 1.0f) > SCALE_ONE_TOLERANCE)
		abs_scale = scale.Y;
	else if (std::fabs(scale.Z - 1.0f) > SCALE_ONE_TOLERANCE)
		abs_scale = scale.Z;

	u8 c = lightToColour(light);
	video::SColor colour(material == MATERIAL_WATER ? WATER_FACE_ALPHA : 255, c, c, c);
	v3f normal(0, 0, 0);
	f->vertices[0] = video::S3DVertex(corners[0], normal, colour, core::vector2df(0, 1));
	f->vertices[1] = video::S3DVertex(corners[1], normal, colour, core::vector2df(abs_scale, 1));
	f->vertices[2] = video::S3DVertex(corners[2], normal, colour, core::vector2df(abs_scale, 0));
	f->vertices[3] = video::S3DVertex(corners[3], normal, colour, core::vector2df(0, 0));
	return f;
}

void MapBlock::updateFastFaceRow(v3s16 startpos, u16 length, v3s16 translate_dir,
		v3s16 face_dir, core::list<FastFace *> &dest)
{
	DirectNodeReader reader = {this, TorchLight(), m_parent->meshDaylight()};
	reader.torch.load(this, m_parent);
	scanFaceRow(this, reader, startpos, length, translate_dir, face_dir, dest);
}

void MapBlock::updateFastFaces()
{
	core::list<FastFace *> *fresh = new core::list<FastFace *>;
	// One copy per thread, reused: the update thread and the main thread
	// both rebuild.
	thread_local std::unique_ptr<PaddedNodeReader> reader;
	if (!reader)
		reader.reset(new PaddedNodeReader);
	f32 daylight = m_parent->meshDaylight();
	reader->load(this, m_parent, daylight);
	m_mesh_daylight.store(daylight);
	scanBlockFaces(this, *reader, *fresh);
	setFastFaces(fresh);
}
