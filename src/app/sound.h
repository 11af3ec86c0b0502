#ifndef SOUND_HEADER
#define SOUND_HEADER

// The game's sounds: which ones a frame makes (SoundCues, window-free) and
// their output through OpenAL (SoundOutput). The sound files are WAV files
// of the data folder that scripts/make-data generates. Without a device
// that opens (no sound card, --mute) the game goes on silent. Main thread
// only.

#include "common_irrlicht.h"
#include <string>
#include <vector>

enum SoundId
{
	SOUND_STEP,
	SOUND_DIG,
	SOUND_PLACE,
	SOUND_SPLASH,
	SOUND_COUNT
};

// The data file of each sound.
const char *soundFile(SoundId id);

// A footstep every this many world units walked on the ground.
#define FOOTSTEP_DISTANCE_UNITS 18.0f
// Slower than this, units per second, is standing: no steps.
#define FOOTSTEP_MIN_SPEED 5.0f

// What the local player did in a frame, and the sounds it makes: a footstep
// each FOOTSTEP_DISTANCE_UNITS walked on the ground out of water, a splash
// when the feet go into water, a dig and a place for the clicks that acted.
class SoundCues
{
public:
	struct Frame
	{
		f32 dtime = 0;
		v3f speed;
		bool touching_ground = false;
		bool in_water = false; // the feet's node is water
		bool dug = false;
		bool placed = false;
	};
	std::vector<SoundId> step(const Frame &f);

private:
	f32 m_walked = 0; // units since the last footstep
	bool m_was_in_water = false;
	bool m_started = false; // the first frame starts in water without a splash
};

// Volume steps of the + and - keys, and where it starts.
#define VOLUME_STEP 0.1f
#define VOLUME_DEFAULT 0.8f

class SoundOutput
{
public:
	SoundOutput() = default;
	SoundOutput(const SoundOutput &) = delete;
	SoundOutput &operator=(const SoundOutput &) = delete;
	~SoundOutput();

	// Opens the OpenAL device of that name (empty: the system's default)
	// and loads every sound from data_dir. False, with why, when the game
	// goes on silent: no device, no context, a sound that does not load.
	bool open(const std::string &device, const std::string &data_dir, std::string *why);
	bool active() const { return m_context != nullptr; }

	// Starts a sound at once (the oldest playing one gives way when all
	// sources play); nothing when silent.
	void play(SoundId id);
	// 0 ... 1, kept within them.
	void setVolume(f32 volume);
	f32 volume() const { return m_volume; }
	// Sources playing now, and sounds started since open.
	u32 playing() const;
	u32 started() const { return m_started; }

private:
	void close();

	void *m_device = nullptr;  // ALCdevice
	void *m_context = nullptr; // ALCcontext
	std::vector<u32> m_buffers; // by SoundId
	std::vector<u32> m_sources; // a small pool, used round
	size_t m_next_source = 0;
	f32 m_volume = VOLUME_DEFAULT;
	u32 m_started = 0;
};

#endif
