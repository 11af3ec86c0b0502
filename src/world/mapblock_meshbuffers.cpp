// A block's face list as mesh buffers for the driver, and the way a mesh
// that a renderer drew goes back to that renderer's thread to be freed.

#include "mapblock.h"

namespace
{

// Two triangles per face over its four corners, ordered so that each
// triangle's (b - a) x (c - a) points into the air the face looks into: the
// engine draws those as front faces. The corners of most faces run one way
// round as seen from the air and those of the faces looking -Z the other,
// so the order is chosen per face.
const u16 TRIANGLES_ALONG_CORNERS[6] = {0, 1, 2, 0, 2, 3};
const u16 TRIANGLES_AGAINST_CORNERS[6] = {0, 2, 1, 0, 3, 2};

const u16 *faceTriangles(const FastFace &f)
{
	const video::S3DVertex *v = f.vertices;
	v3f n = (v[1].Pos - v[0].Pos).crossProduct(v[2].Pos - v[0].Pos);
	return n.dotProduct(f.dir) >= 0 ? TRIANGLES_ALONG_CORNERS : TRIANGLES_AGAINST_CORNERS;
}

// Marks a material with no buffer yet.
const u32 NO_PART = 0xFFFFFFFF;

void deleteFaceList(core::list<FastFace *> *list)
{
	if (list == NULL)
		return;
	for (core::list<FastFace *>::Iterator i = list->begin(); i != list->end(); i++)
		delete *i;
	delete list;
}

} // namespace

BlockMesh::BlockMesh(const core::list<FastFace *> &faces)
{
	// Where each material's faces go now: its last buffer with room (faces
	// toward water in buffers of their own).
	u32 part_of[2][256];
	for (auto &row : part_of)
		for (u32 &p : row)
			p = NO_PART;
	for (core::list<FastFace *>::ConstIterator i = faces.begin(); i != faces.end(); i++) {
		const FastFace *f = *i;
		u32 &p = part_of[f->under_water ? 1 : 0][f->material];
		if (p == NO_PART || parts[p].buffer->Vertices.size() / 4 >= MESH_BUFFER_MAX_FACES) {
			scene::SMeshBuffer *b = new scene::SMeshBuffer();
			b->setHardwareMappingHint(scene::EHM_STATIC);
			parts.push_back(Part{f->material, b, f->under_water});
			p = parts.size() - 1;
		}
		scene::SMeshBuffer *b = parts[p].buffer;
		u16 first = (u16)b->Vertices.size();
		for (u16 k = 0; k < 4; k++)
			b->Vertices.push_back(f->vertices[k]);
		const u16 *triangles = faceTriangles(*f);
		for (u16 k = 0; k < 6; k++)
			b->Indices.push_back(first + triangles[k]);
		face_count++;
	}
	for (Part &p : parts)
		p.buffer->recalculateBoundingBox();
}

BlockMesh::~BlockMesh()
{
	for (Part &p : parts)
		p.buffer->drop();
}

RetiredMeshes::RetiredMeshes()
{
	m_mutex.Init();
}

RetiredMeshes::~RetiredMeshes()
{
	for (BlockMesh *m : m_meshes)
		delete m;
}

void RetiredMeshes::add(BlockMesh *mesh)
{
	JMutexAutoLock lock(m_mutex);
	m_meshes.push_back(mesh);
}

void RetiredMeshes::release(video::IVideoDriver *driver)
{
	std::vector<BlockMesh *> meshes;
	{
		JMutexAutoLock lock(m_mutex);
		meshes.swap(m_meshes);
	}
	for (BlockMesh *m : meshes) {
		// Before the buffer goes: the driver finds its copy by the address,
		// which a later buffer may get.
		for (BlockMesh::Part &p : m->parts)
			driver->removeHardwareBuffer(p.buffer);
		delete m;
	}
}

void disposeBlockMesh(BlockMesh *mesh)
{
	if (mesh == NULL)
		return;
	// The mesh has left its block, so no renderer can reach it any more and
	// drawn_by is final.
	if (mesh->drawn_by != NULL)
		mesh->drawn_by->add(mesh);
	else
		delete mesh;
}

void MapBlock::setFastFaces(core::list<FastFace *> *faces)
{
	BlockMesh *fresh_mesh = new BlockMesh(*faces);
	core::list<FastFace *> *old;
	BlockMesh *old_mesh;
	{
		JMutexAutoLock lock(fastfaces_mutex);
		old = fastfaces;
		fastfaces = faces;
		old_mesh = mesh;
		mesh = fresh_mesh;
	}
	// The renderer reads under the mutex, so no one reads these now.
	deleteFaceList(old);
	disposeBlockMesh(old_mesh);
}
