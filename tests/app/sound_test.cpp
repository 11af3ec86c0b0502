// The game's sounds: which ones a frame makes, and their output through a
// real OpenAL device (openal-soft's null output, ALSOFT_DRIVERS=null, which
// plays in real time to nowhere).

#include "client/client_test_util.h"
#include "sound.h"
#include "tempdir.h"
#include <cstdlib>
#include <gtest/gtest.h>

namespace
{

TEST(SoundCues, StepsSplashDigAndPlace)
{
	struct Case
	{
		const char *what;
		SoundCues::Frame frame; // repeated
		int frames;
		std::vector<SoundId> heard;
	} cases[] = {
		// 40 units/s for 1 s on the ground: 40 units, two steps of 18.
		{"walking", {0.1f, v3f(40, 0, 0), true, false}, 10, {SOUND_STEP, SOUND_STEP}},
		{"walking diagonally", {0.1f, v3f(24, -3, 32), true, false}, 10, {SOUND_STEP, SOUND_STEP}},
		{"standing", {0.1f, v3f(2, 0, 1), true, false}, 50, {}},
		{"in the air", {0.1f, v3f(40, -50, 0), false, false}, 10, {}},
		{"wading", {0.1f, v3f(20, 0, 0), true, true}, 20, {}},
		{"one long frame is one step", {2.0f, v3f(40, 0, 0), true, false}, 1, {SOUND_STEP}},
		{"digging", {0.1f, v3f(0, 0, 0), true, false, true, false}, 1, {SOUND_DIG}},
		{"placing", {0.1f, v3f(0, 0, 0), true, false, false, true}, 1, {SOUND_PLACE}},
		{"starting in water makes no splash", {0.1f, v3f(0, 0, 0), false, true}, 5, {}},
	};
	for (auto &c : cases) {
		SoundCues cues;
		std::vector<SoundId> heard;
		for (int i = 0; i < c.frames; i++)
			for (SoundId id : cues.step(c.frame))
				heard.push_back(id);
		EXPECT_EQ(heard, c.heard) << c.what;
	}

	// Into the water from the air: one splash, then none while in it; out
	// and in again: another.
	SoundCues cues;
	SoundCues::Frame air{0.1f, v3f(0, -60, 0), false, false};
	SoundCues::Frame water{0.1f, v3f(0, -10, 0), false, true};
	std::vector<SoundId> heard;
	for (const SoundCues::Frame &f : {air, air, water, water, water, air, water})
		for (SoundId id : cues.step(f))
			heard.push_back(id);
	EXPECT_EQ(heard, std::vector<SoundId>({SOUND_SPLASH, SOUND_SPLASH}));
}

class SoundOutputTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		// Read once, at OpenAL's first use in this process.
		setenv("ALSOFT_DRIVERS", "null", 1);
	}
	const std::string m_data = std::string(GM_SOURCE_DIR) + "/data";
};

TEST_F(SoundOutputTest, SoundsPlayOnARealDevice)
{
	SoundOutput out;
	std::string why;
	ASSERT_TRUE(out.open("", m_data, &why)) << why;
	EXPECT_TRUE(out.active());
	EXPECT_EQ(out.playing(), 0u);
	for (int id = 0; id < SOUND_COUNT; id++) {
		out.play((SoundId)id);
		EXPECT_EQ(out.playing(), (u32)id + 1) << soundFile((SoundId)id);
	}
	// More at once than there are sources: the oldest give way.
	for (int i = 0; i < 20; i++)
		out.play(SOUND_SPLASH);
	EXPECT_EQ(out.started(), 24u);
	EXPECT_LE(out.playing(), 8u);
	EXPECT_GE(out.playing(), 1u);
	// They end: the device plays them out in real time (the longest is
	// under half a second; the wait is a hang guard).
	EXPECT_TRUE(clienttest::eventually([&]() { return out.playing() == 0; }, 20.0));

	struct Case
	{
		f32 set, got;
	} volumes[] = {{0.5f, 0.5f}, {1.3f, 1.0f}, {-0.2f, 0.0f}, {VOLUME_DEFAULT, VOLUME_DEFAULT}};
	for (auto &v : volumes) {
		out.setVolume(v.set);
		EXPECT_FLOAT_EQ(out.volume(), v.got);
	}
}

// Where no device opens or a sound is missing, the game goes on silent:
// nothing plays, and nothing fails.
TEST_F(SoundOutputTest, WithoutADeviceOrTheFilesTheGameIsSilent)
{
	std::string dir = makeTempDir("gm_sound_test");
	struct Case
	{
		const char *what;
		std::string device, data;
		const char *why;
	} cases[] = {
		{"no such device", "no such device", m_data, "no sound device"},
		{"no sound files", "", dir, "step.wav"},
	};
	for (auto &c : cases) {
		SoundOutput out;
		std::string why;
		EXPECT_FALSE(out.open(c.device, c.data, &why)) << c.what;
		EXPECT_NE(why.find(c.why), std::string::npos) << c.what << ": " << why;
		EXPECT_FALSE(out.active()) << c.what;
		out.play(SOUND_STEP);
		EXPECT_EQ(out.playing(), 0u) << c.what;
		EXPECT_EQ(out.started(), 0u) << c.what;
		out.setVolume(0.3f);
		EXPECT_FLOAT_EQ(out.volume(), 0.3f) << c.what;
	}
	removeTree(dir);
}

} // namespace
