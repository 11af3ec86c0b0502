// The path model behind the sender's rate and window (see congestion.h).

#include "congestion.h"
#include <algorithm>
#include <limits>

namespace con
{

// 2 / ln 2: the smallest gain that doubles what is delivered each round trip.
const double STARTUP_GAIN = 2.885;
const double DRAIN_GAIN = 1.0 / STARTUP_GAIN;
// DRAIN lasts at most this many round trips.
const u64 DRAIN_ROUNDS_MAX = 3;
const double WINDOW_GAIN = 2.0;
// STEADY: the rate grows by a step each round trip (the same for every
// flow, so that flows sharing a bottleneck converge) and falls by a share
// in a round trip that a queue stood through; it stays within a multiple of
// the delivery rate (a sender that was limited by itself does not return
// at a rate the path never carried).
const double STEADY_STEP_BYTES_PER_S = 25000;
const double STEADY_BACKOFF = 0.85;
const double STEADY_RATE_MAX_GAIN = 1.25;
const double FULL_BW_GROWTH = 1.25;
const u32 FULL_BW_ROUNDS = 3;
const double MIN_RTT_WINDOW_S = 10.0;
// A round whose shortest round trip is this much above the path's shortest
// had a queue through all of it; the window then holds only the path's own.
const double QUEUE_RTT_FACTOR = 1.25;
// ... and at least this much above it: the jitter of a short path's
// receivers is no queue.
const double QUEUE_RTT_MIN_S = 0.002;
const double PROBE_RTT_S = 0.2;
// Room in the window beyond bandwidth x round trip for the receiver's
// acknowledgement batching, in datagrams of the game's size.
const u32 WINDOW_SPARE_BYTES = 4 * 540;

// STARTUP: this many samples of one round that all stood above the path's
// shortest round trip by an eighth of it (within 4..16 ms: a short path's
// receivers jitter by a few, a long path's queue may take some) mean a queue.
const u32 STARTUP_QUEUE_SAMPLES = 8;
const double STARTUP_QUEUE_SHARE = 0.125;
const double STARTUP_QUEUE_MIN_S = 0.004;
const double STARTUP_QUEUE_MAX_S = 0.016;

CongestionController::CongestionController()
{
}

double CongestionController::startupQueueDelay() const
{
	return std::min(STARTUP_QUEUE_MAX_S,
			std::max(STARTUP_QUEUE_MIN_S, STARTUP_QUEUE_SHARE * m_min_rtt));
}

void CongestionController::sent(double now, u32 bytes, u32 in_flight, DeliveryNote &note)
{
	(void)bytes;
	if (in_flight == 0) {
		// A new stretch of sending: the rate is measured from here.
		m_first_sent_at = now;
		m_delivered_at = now;
	}
	note.delivered = m_delivered;
	note.delivered_at = m_delivered_at;
	note.first_sent_at = m_first_sent_at;
	note.sent_at = now;
	note.app_limited = m_app_limited_until != 0;
}

void CongestionController::appLimited(u32 in_flight)
{
	m_app_limited_until = m_delivered + std::max<u32>(in_flight, 1);
}

void CongestionController::sampleRoundTrip(double now, double rtt)
{
	if (m_phase == Phase::PROBE_RTT && (m_probe_rtt_min < 0 || rtt < m_probe_rtt_min))
		m_probe_rtt_min = rtt;
	// Outside PROBE_RTT an old shortest round trip stands until PROBE_RTT
	// measures again; a sender that never leaves STARTUP (it always has
	// less to send than the path takes) takes the newest.
	bool stale = now - m_min_rtt_at > MIN_RTT_WINDOW_S && m_phase == Phase::STARTUP;
	if (m_min_rtt < 0 || rtt <= m_min_rtt || stale) {
		m_min_rtt = rtt;
		m_min_rtt_at = now;
	}
}

void CongestionController::sampleBandwidth(double rate, bool app_limited)
{
	// A sender with less to send than the path takes says nothing of the
	// path, unless it delivered more than known.
	if (app_limited && rate < m_max_bw)
		return;
	u32 slot = m_round % BW_ROUNDS;
	if (m_bw_round[slot] != m_round || m_bw[slot] < rate) {
		if (m_bw_round[slot] != m_round)
			m_bw[slot] = 0;
		m_bw_round[slot] = m_round;
		m_bw[slot] = std::max(m_bw[slot], rate);
	}
	m_max_bw = 0;
	for (u32 i = 0; i < BW_ROUNDS; i++)
		if (m_bw_round[i] + BW_ROUNDS > m_round)
			m_max_bw = std::max(m_max_bw, m_bw[i]);
}

void CongestionController::acknowledged(double now, u32 bytes, const DeliveryNote &note,
		double rtt, u32 in_flight)
{
	m_delivered += bytes;
	m_delivered_at = now;
	if (m_app_limited_until != 0 && m_delivered > m_app_limited_until)
		m_app_limited_until = 0;

	bool round_start = false;
	if (note.delivered >= m_round_end_delivered) {
		m_round++;
		m_round_end_delivered = m_delivered;
		round_start = true;
		m_last_round_rtt = m_round_rtt;
		m_round_rtt = -1;
		m_round_rtt_samples = 0;
	}
	if (rtt >= 0) {
		sampleRoundTrip(now, rtt);
		if (m_round_rtt < 0 || rtt < m_round_rtt)
			m_round_rtt = rtt;
		m_round_rtt_samples++;
	}
	// STARTUP ends as soon as a queue stands at the bottleneck: the first
	// samples of a round all came back late. Waiting for the delivery rate
	// to stop growing would overfill a short queue for a round or two, at
	// twice the path's rate, and its drops fall unevenly on the flows.
	if (!m_filled && m_min_rtt > 0 && m_round_rtt_samples >= STARTUP_QUEUE_SAMPLES
			&& m_round_rtt > m_min_rtt + startupQueueDelay())
		m_filled = true;

	// The rate over the longer of the sending and the acknowledging of
	// what was delivered since this packet went: acknowledgements that come
	// bunched up do not make the path look faster than it is.
	double send_elapsed = note.sent_at - note.first_sent_at;
	double ack_elapsed = now - note.delivered_at;
	double interval = std::max(send_elapsed, ack_elapsed);
	m_first_sent_at = note.sent_at;
	if (interval > 0 && (m_min_rtt < 0 || interval >= m_min_rtt))
		sampleBandwidth((m_delivered - note.delivered) / interval, note.app_limited);

	if (round_start && !m_filled && !note.app_limited && m_max_bw > 0) {
		if (m_max_bw >= m_full_bw * FULL_BW_GROWTH) {
			m_full_bw = m_max_bw;
			m_full_bw_rounds = 0;
		} else if (++m_full_bw_rounds >= FULL_BW_ROUNDS) {
			m_filled = true;
		}
	}
	update(now, in_flight, round_start);
}

void CongestionController::enterSteady()
{
	m_phase = Phase::STEADY;
	if (m_rate <= 0)
		m_rate = m_max_bw;
}

bool CongestionController::queueStood() const
{
	return m_min_rtt > 0 && m_last_round_rtt > 0
			&& m_last_round_rtt > m_min_rtt * QUEUE_RTT_FACTOR
			&& m_last_round_rtt > m_min_rtt + QUEUE_RTT_MIN_S;
}

void CongestionController::steadyRound()
{
	if (queueStood())
		m_rate *= STEADY_BACKOFF;
	else
		m_rate += STEADY_STEP_BYTES_PER_S;
	m_rate = std::min(m_rate, STEADY_RATE_MAX_GAIN * m_max_bw);
	double floor = m_min_rtt > 0 ? MIN_WINDOW_BYTES / m_min_rtt : 0;
	m_rate = std::max(m_rate, floor);
}

void CongestionController::update(double now, u32 in_flight, bool round_start)
{
	double rtt = m_min_rtt > 0 ? m_min_rtt : 0;
	double bdp = m_max_bw > 0 && rtt > 0 ? m_max_bw * rtt : -1;

	if (m_phase != Phase::STARTUP && m_phase != Phase::PROBE_RTT && m_min_rtt >= 0
			&& now - m_min_rtt_at > MIN_RTT_WINDOW_S) {
		m_phase = Phase::PROBE_RTT;
		m_probe_rtt_until = now + std::max(PROBE_RTT_S, m_min_rtt);
		m_probe_rtt_min = -1;
	}
	switch (m_phase) {
	case Phase::STARTUP:
		if (m_filled) {
			m_phase = Phase::DRAIN;
			m_drain_until_round = m_round + DRAIN_ROUNDS_MAX;
		}
		break;
	case Phase::DRAIN:
		break;
	case Phase::STEADY:
		if (round_start)
			steadyRound();
		break;
	case Phase::PROBE_RTT:
		if (now >= m_probe_rtt_until) {
			if (m_probe_rtt_min >= 0)
				m_min_rtt = m_probe_rtt_min;
			m_min_rtt_at = now;
			if (m_filled)
				enterSteady();
			else
				m_phase = Phase::STARTUP;
		}
		break;
	}
	// Drained once what is in flight fits the path, once a whole round trip
	// went without a queue, or after a few round trips in any case (its gain
	// empties what STARTUP queued in about one): a sender limited by what it
	// is asked keeps a few datagrams in flight, more than a short path's
	// bandwidth x round trip, and a busy receiver's late acknowledgements
	// look like a queue; either would keep it below its rate for good.
	if (m_phase == Phase::DRAIN
			&& ((bdp >= 0 && in_flight <= bdp)
					|| (round_start && (!queueStood() || m_round >= m_drain_until_round))))
		enterSteady();

	switch (m_phase) {
	case Phase::STARTUP:
		if (m_max_bw > 0)
			// Only grows: early samples of a few packets are low.
			m_pacing_rate = std::max(m_pacing_rate, STARTUP_GAIN * m_max_bw);
		else if (rtt > 0)
			m_pacing_rate = std::max(m_pacing_rate, STARTUP_GAIN * INITIAL_WINDOW_BYTES / rtt);
		break;
	case Phase::DRAIN:
		m_pacing_rate = DRAIN_GAIN * m_max_bw;
		break;
	case Phase::STEADY:
	case Phase::PROBE_RTT:
		m_pacing_rate = m_rate;
		break;
	}

	if (m_phase == Phase::PROBE_RTT) {
		m_window = MIN_WINDOW_BYTES;
	} else if (bdp >= 0) {
		// Over the path's shortest round trip, or the receivers' jitter that
		// is no queue where that is longer: on a short path a busy
		// receiver's turn to read is many times the path's own delay, and a
		// window of that delay alone would hold the rate below what the
		// pacing allows.
		double window_rtt = std::max(rtt, QUEUE_RTT_MIN_S);
		double target = m_phase == Phase::STARTUP ? STARTUP_GAIN * m_max_bw * window_rtt
				: m_phase == Phase::DRAIN ? WINDOW_GAIN * m_max_bw * window_rtt
				: WINDOW_GAIN * m_rate * window_rtt;
		target += WINDOW_SPARE_BYTES;
		if (target > std::numeric_limits<u32>::max() / 2)
			target = std::numeric_limits<u32>::max() / 2;
		// Never below the initial window.
		u32 w = std::max<u32>((u32)target, INITIAL_WINDOW_BYTES);
		m_window = m_phase == Phase::STARTUP ? std::max(m_window, w) : w;
	}
}

double CongestionController::burstBytes(double extra_burst_s) const
{
	return std::max<double>(PACING_BURST_MIN_BYTES,
			(PACING_BURST_S + extra_burst_s) * m_pacing_rate);
}

u32 CongestionController::pacingAllowance(double now, double extra_burst_s) const
{
	if (m_pacing_rate <= 0)
		return std::numeric_limits<u32>::max();
	if (m_next_send_at > now)
		return 0;
	double start = std::max(m_next_send_at, now - burstBytes(extra_burst_s) / m_pacing_rate);
	double bytes = (now - start) * m_pacing_rate;
	return bytes >= std::numeric_limits<u32>::max() ? std::numeric_limits<u32>::max()
			: (u32)bytes;
}

u32 CongestionController::sendQuantum() const
{
	double bytes = m_pacing_rate * SEND_QUANTUM_S;
	if (m_pacing_rate <= 0 || bytes >= INITIAL_WINDOW_BYTES)
		return INITIAL_WINDOW_BYTES;
	return std::max<u32>((u32)bytes, MIN_WINDOW_BYTES / 4);
}

void CongestionController::paced(double now, u32 bytes, double extra_burst_s)
{
	if (m_pacing_rate <= 0)
		return;
	double start = std::max(m_next_send_at, now - burstBytes(extra_burst_s) / m_pacing_rate);
	m_next_send_at = start + bytes / m_pacing_rate;
}

} // namespace con
