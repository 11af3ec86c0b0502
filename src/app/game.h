#ifndef GAME_HEADER
#define GAME_HEADER

// A hosted or joined game: the window and its loading screen, the render
// materials, the server when hosting, the client, the wait for the server's
// answer, the frame loop and the shut-down (client, then server, then the
// window). Returns the process exit status: 0 when the game ended by
// Escape, by closing the window or by SIGINT/SIGTERM; 1 on every failure
// (no window, a missing texture, an unknown address, the port taken, the
// server lost or never answering), each but the first reported on
// standard output.

#include "common_irrlicht.h"
#include "questions.h"

class Client;

int runGame(const StartupAnswers &answers);

// Once per frame with the frame's time step in seconds: the viewing range
// follows the frame rate while the client has no block traffic pending.
void updateViewingRange(f32 frametime, Client *client);

#endif
