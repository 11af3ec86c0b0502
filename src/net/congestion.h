#ifndef CONGESTION_HEADER
#define CONGESTION_HEADER

// How fast one peer's reliable packets may go: a model of the path made of
// its delivery rate (the most bytes per second acknowledged over the last
// ten round trips) and its shortest round trip (last ten seconds). Packets
// are paced at a rate, and at most twice rate x round trip may be
// unacknowledged. A lost datagram changes neither: random loss costs only
// its resend. What the sender backs off from is a queue at the bottleneck:
// a round trip whose shortest sample stays a quarter above the path's own.
//
// Phases: STARTUP doubles the rate each round trip (gain 2/ln 2) until three
// round trips in a row raise the delivery rate by less than a quarter, or
// until a queue stands (the first samples of a round all came back late);
// DRAIN sends below the rate until what is in flight fits the path, a
// round trip shows no queue, or three round trips have passed; then
// STEADY starts at the delivery rate, adds a fixed step each round trip and
// takes away 15 % in a round trip that a queue stood through (flows that
// share a bottleneck see its queue together, so they meet at equal shares);
// PROBE_RTT (every 10 s without a new shortest round trip) keeps four
// datagrams in flight for at least 0.2 s to measure it again.
//
// Times are the connection's clock (seconds), handed in by the caller; no
// clock is read here. Bytes count each datagram with its IP and UDP headers.

#include "common_irrlicht.h"

namespace con
{

// What the sender notes of the path when a packet goes, for the rate
// sample its acknowledgement makes.
struct DeliveryNote
{
	u64 delivered = 0;        // bytes acknowledged before it was sent
	double delivered_at = 0;  // clock at the last of those acknowledgements
	double first_sent_at = 0; // clock at the first sending of that stretch
	double sent_at = 0;       // clock at this sending
	bool app_limited = false; // the sender had nothing more to send
};

// Bytes a datagram costs on the path beyond its own: IPv4 and UDP headers.
const u32 DATAGRAM_OVERHEAD_BYTES = 28;

class CongestionController
{
public:
	// Unacknowledged bytes allowed before anything is measured: a few
	// blocks of the game at once.
	static constexpr u32 INITIAL_WINDOW_BYTES = 64 * 540;
	// PROBE_RTT's window, and the least rate: this much per round trip.
	static constexpr u32 MIN_WINDOW_BYTES = 4 * 540;
	// Pacing may catch up on this much time (or bytes, if more) at once:
	// a sender woken a little late still keeps the rate.
	static constexpr double PACING_BURST_S = 0.002;
	static constexpr u32 PACING_BURST_MIN_BYTES = INITIAL_WINDOW_BYTES;
	static constexpr double SEND_QUANTUM_S = 0.001;

	enum class Phase
	{
		STARTUP,
		DRAIN,
		STEADY,
		PROBE_RTT,
	};

	CongestionController();

	// A datagram of bytes goes at now with in_flight bytes already
	// unacknowledged; note keeps what its acknowledgement needs.
	void sent(double now, u32 bytes, u32 in_flight, DeliveryNote &note);
	// The sender has room but nothing to send: what is in flight now does
	// not show the path's capacity.
	void appLimited(u32 in_flight);
	// A datagram of bytes sent with note was acknowledged at now; rtt is the
	// round trip of a packet acknowledged on its first sending (below zero
	// when there is none); in_flight the bytes still unacknowledged.
	void acknowledged(double now, u32 bytes, const DeliveryNote &note, double rtt,
			u32 in_flight);
	// Bytes that may be unacknowledged.
	u32 window() const { return m_window; }
	// Bytes per second the sender paces at; 0 while not paced.
	double pacingRate() const { return m_pacing_rate; }
	// Bytes that may go at now by the pacing, and when the next may go
	// after more were sent (at or before now: at once).
	u32 pacingAllowance(double now, double extra_burst_s) const;
	double nextSendAt() const { return m_next_send_at; }
	// Bytes that go together once the pacing lets anything go: about
	// SEND_QUANTUM_S of the rate, within [MIN_WINDOW_BYTES / 4,
	// INITIAL_WINDOW_BYTES]. A fast path then gets its datagrams in a few
	// large sendings instead of one per wake-up; a slow one still one or
	// two at a time.
	u32 sendQuantum() const;
	// Bytes that went at now under the pacing.
	void paced(double now, u32 bytes, double extra_burst_s);

	Phase phase() const { return m_phase; }
	double bandwidth() const { return m_max_bw; } // bytes/s; 0 until measured
	double minRoundTrip() const { return m_min_rtt; } // s; below zero until measured

private:
	void sampleRoundTrip(double now, double rtt);
	double startupQueueDelay() const;
	void sampleBandwidth(double rate, bool app_limited);
	// The last round trip's shortest sample shows a queue that stood through it.
	bool queueStood() const;
	void enterSteady();
	void steadyRound();
	void update(double now, u32 in_flight, bool round_start);
	double burstBytes(double extra_burst_s) const;

	Phase m_phase = Phase::STARTUP;
	u64 m_delivered = 0;        // bytes acknowledged so far
	double m_delivered_at = 0;  // clock of the last acknowledgement
	double m_first_sent_at = 0; // clock of the sending that started this stretch
	u64 m_app_limited_until = 0; // samples of packets sent before this many bytes were delivered
	// Round trips counted by deliveries: one ends when a packet sent after
	// it started is acknowledged.
	u64 m_round = 0;
	u64 m_round_end_delivered = 0;
	// Most bytes/s of each of the last BW_ROUNDS round trips.
	static constexpr u32 BW_ROUNDS = 10;
	double m_bw[BW_ROUNDS] = {};
	u64 m_bw_round[BW_ROUNDS] = {};
	double m_max_bw = 0; // of those; kept while samples say nothing new
	// Shortest round trip and when it was taken.
	double m_min_rtt = -1;
	double m_min_rtt_at = 0;
	// The end of STARTUP: the rate that last grew by a quarter, and the
	// round trips since.
	double m_full_bw = 0;
	u32 m_full_bw_rounds = 0;
	bool m_filled = false;
	// Shortest round trip of this round and of the last: above the path's
	// shortest, a queue stands at the bottleneck.
	double m_round_rtt = -1;
	double m_last_round_rtt = -1;
	u32 m_round_rtt_samples = 0; // round trips sampled in this round
	// DRAIN ends at the start of this round at the latest.
	u64 m_drain_until_round = 0;
	// STEADY: the rate it paces at, bytes/s.
	double m_rate = 0;
	// PROBE_RTT: until when, and the phase to go back to.
	double m_probe_rtt_until = 0;
	double m_probe_rtt_min = -1;
	u32 m_window = INITIAL_WINDOW_BYTES;
	double m_pacing_rate = 0;
	double m_next_send_at = 0;
};

} // namespace con

#endif
