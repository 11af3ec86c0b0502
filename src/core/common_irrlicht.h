#ifndef COMMON_IRRLICHT_HEADER
#define COMMON_IRRLICHT_HEADER

// The engine's fixed-width and vector types under the short names used
// throughout the system.
#include <irrTypes.h>
#include <vector2d.h>
#include <vector3d.h>
#include <aabbox3d.h>
#include <line3d.h>
#include <irrMap.h>
#include <irrList.h>
#include <irrArray.h>
#include <irrString.h>
#include <SColor.h>

using namespace irr;

typedef core::vector3df v3f;
typedef core::vector3d<s16> v3s16;
typedef core::vector3d<s32> v3s32;
typedef core::vector2d<f32> v2f32;
typedef core::vector2d<s16> v2s16;
typedef core::vector2d<s32> v2s32;
typedef core::vector2d<u32> v2u32;

#endif
