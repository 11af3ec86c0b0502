/*
 * Decides which sounds a frame calls for and plays them through OpenAL. SoundCues::step compares
 * the frame with the state kept from earlier ones and returns sound ids; SoundOutput holds one
 * loaded buffer per id and a fixed set of sources that play() uses in turn. open() must succeed
 * before anything is heard, and it undoes its partial work through close() when a step fails.
 */
#include "sound.h"
#include <AL/al.h>
#include <AL/alc.h>
#include <cmath>
#include <sndfile.h>

// Sounds at once; a new one past them ends the oldest.
#define SOUND_SOURCES 8
// Longest sound file read, seconds: the game's own are all well below.
#define SOUND_FILE_MAX_S 5

const char *soundFile(SoundId id)
{
	switch (id) {
	case SOUND_STEP: return "step.wav";
	case SOUND_DIG: return "dig.wav";
	case SOUND_PLACE: return "place.wav";
	case SOUND_SPLASH: return "splash.wav";
	default: return "";
	}
}

std::vector<SoundId> SoundCues::step(const Frame &f)
{
	std::vector<SoundId> out;
	// m_started is set after this test, so a player whose first frame is already in the water
	// makes no splash.
	if (f.in_water && !m_was_in_water && m_started)
		out.push_back(SOUND_SPLASH);
	m_was_in_water = f.in_water;
	m_started = true;
	// Vertical speed is left out, so only movement across the ground adds up to steps.
	f32 speed = std::sqrt(f.speed.X * f.speed.X + f.speed.Z * f.speed.Z);
	if (f.touching_ground && !f.in_water && speed >= FOOTSTEP_MIN_SPEED) {
		m_walked += speed * f.dtime;
		if (m_walked >= FOOTSTEP_DISTANCE_UNITS) {
			// The surplus counts towards the next step: 1.2 step lengths leave 0.2. After a long
			// frame with 2.5, the 1.5 left over is dropped. Standing still or creeping on the
			// ground keeps the count.
			m_walked -= FOOTSTEP_DISTANCE_UNITS;
			// A frame longer than a step's time still makes one step.
			if (m_walked >= FOOTSTEP_DISTANCE_UNITS)
				m_walked = 0;
			out.push_back(SOUND_STEP);
		}
	} else if (!f.touching_ground || f.in_water) {
		// Landing or leaving the water starts the count again.
		m_walked = 0;
	}
	if (f.dug)
		out.push_back(SOUND_DIG);
	if (f.placed)
		out.push_back(SOUND_PLACE);
	return out;
}

namespace
{

// A WAV file's 16-bit samples into a new buffer; 0 when it does not load.
ALuint loadBuffer(const std::string &path, std::string *why)
{
	SF_INFO info = {};
	SNDFILE *f = sf_open(path.c_str(), SFM_READ, &info);
	if (f == nullptr) {
		*why = "cannot read " + path + ": " + sf_strerror(nullptr);
		return 0;
	}
	ALuint buffer = 0;
	// Checked before the samples are allocated, so the header of a long file cannot ask for much
	// memory: at 48000 Hz the limit is 240000 frames.
	if ((info.channels == 1 || info.channels == 2) && info.samplerate > 0 &&
			info.frames > 0 && info.frames <= (sf_count_t)info.samplerate * SOUND_FILE_MAX_S) {
		std::vector<short> samples(info.frames * info.channels);
		// Counts frames, not single samples, and may return fewer than asked. The size below
		// therefore uses got: 1000 stereo frames are 4000 bytes.
		sf_count_t got = sf_readf_short(f, samples.data(), info.frames);
		if (got > 0) {
			alGenBuffers(1, &buffer);
			alBufferData(buffer, info.channels == 1 ? AL_FORMAT_MONO16 : AL_FORMAT_STEREO16,
					samples.data(), (ALsizei)(got * info.channels * sizeof(short)),
					info.samplerate);
			if (alGetError() != AL_NO_ERROR) {
				alDeleteBuffers(1, &buffer);
				buffer = 0;
			}
		}
	}
	if (buffer == 0)
		*why = "no sound in " + path;
	sf_close(f);
	return buffer;
}

} // namespace

bool SoundOutput::open(const std::string &device, const std::string &data_dir, std::string *why)
{
	close();
	ALCdevice *dev = alcOpenDevice(device.empty() ? nullptr : device.c_str());
	if (dev == nullptr) {
		*why = "no sound device opens";
		return false;
	}
	// Stored before the context exists, so that close() can release the device if the next step
	// fails.
	m_device = dev;
	ALCcontext *ctx = alcCreateContext(dev, nullptr);
	if (ctx == nullptr || !alcMakeContextCurrent(ctx)) {
		// Not yet in m_context, so close() would miss it.
		if (ctx)
			alcDestroyContext(ctx);
		*why = "the sound device gives no context";
		close();
		return false;
	}
	m_context = ctx;
	// Drops an older error, which loadBuffer would otherwise take for its own.
	alGetError();
	for (int i = 0; i < SOUND_COUNT; i++) {
		ALuint b = loadBuffer(data_dir + "/" + soundFile((SoundId)i), why);
		if (b == 0) {
			close();
			return false;
		}
		// Pushed in the order of the ids, because play() uses the id as the index.
		m_buffers.push_back(b);
	}
	m_sources.resize(SOUND_SOURCES);
	alGenSources(SOUND_SOURCES, m_sources.data());
	if (alGetError() != AL_NO_ERROR) {
		// A failed alGenSources makes no sources, so close() must find none to delete.
		m_sources.clear();
		*why = "no sound sources";
		close();
		return false;
	}
	// The player's own sounds: at the listener, whichever way it looks.
	for (ALuint s : m_sources)
		alSourcei(s, AL_SOURCE_RELATIVE, AL_TRUE);
	// Brings a volume chosen before open() to the new listener.
	setVolume(m_volume);
	return true;
}

void SoundOutput::close()
{
	// Sources go before buffers, since OpenAL refuses to delete a buffer still attached to a
	// source, and the context goes before its device. Cleared members make a second call harmless.
	if (m_context) {
		if (!m_sources.empty())
			alDeleteSources((ALsizei)m_sources.size(), m_sources.data());
		if (!m_buffers.empty())
			alDeleteBuffers((ALsizei)m_buffers.size(), m_buffers.data());
		alcMakeContextCurrent(nullptr);
		alcDestroyContext((ALCcontext *)m_context);
	}
	m_sources.clear();
	m_buffers.clear();
	m_context = nullptr;
	if (m_device)
		alcCloseDevice((ALCdevice *)m_device);
	m_device = nullptr;
}

SoundOutput::~SoundOutput()
{
	close();
}

void SoundOutput::play(SoundId id)
{
	if (!active() || id < 0 || id >= SOUND_COUNT)
		return;
	// Sources are taken in a ring, so the ninth sound takes the source of the first, whether or
	// not it has finished.
	ALuint s = m_sources[m_next_source];
	m_next_source = (m_next_source + 1) % m_sources.size();
	// A playing source does not accept another buffer, so it is stopped first.
	alSourceStop(s);
	alSourcei(s, AL_BUFFER, (ALint)m_buffers[id]);
	alSourcePlay(s);
	m_started++;
}

void SoundOutput::setVolume(f32 volume)
{
	// The limited value is kept even while no device is open.
	m_volume = volume < 0 ? 0 : (volume > 1 ? 1 : volume);
	if (active())
		alListenerf(AL_GAIN, m_volume);
}

u32 SoundOutput::playing() const
{
	u32 n = 0;
	for (ALuint s : m_sources) {
		ALint state = AL_STOPPED;
		alGetSourcei(s, AL_SOURCE_STATE, &state);
		n += state == AL_PLAYING;
	}
	return n;
}
