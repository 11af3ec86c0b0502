// The path model behind the sender's rate and window (see congestion.h).

#include "congestion.h"
#include <algorithm>
#include <limits>

namespace con
{

// 2 / ln 2: the smallest gain that doubles what is delivered each round trip.
const double STARTUP_GAIN = 2.885;
const double DRAIN_GAIN = 1.0 / STARTUP_GAIN;
const double WINDOW_GAIN = 2.0;
// One round trip above the rate, one below it to drain what that queued,
// six at it.
const double PROBE_BW_GAINS[] = {1.25, 0.75, 1, 1, 1, 1, 1, 1};
const u32 PROBE_BW_PHASES = sizeof(PROBE_BW_GAINS) / sizeof(PROBE_BW_GAINS[0]);
const double FULL_BW_GROWTH = 1.25;
const u32 FULL_BW_ROUNDS = 3;
const double MIN_RTT_WINDOW_S = 10.0;
const double PROBE_RTT_S = 0.2;
// Room in the window beyond bandwidth x round trip for the receiver's
// acknowledgement batching, in datagrams of the game's size.
const u32 WINDOW_SPARE_BYTES = 4 * 540;

CongestionController::CongestionController()
{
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
	if (rtt >= 0)
		sampleRoundTrip(now, rtt);

	bool round_start = false;
	if (note.delivered >= m_round_end_delivered) {
		m_round++;
		m_round_end_delivered = m_delivered;
		round_start = true;
	}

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
	update(now, in_flight);
}

void CongestionController::enterProbeBw(double now)
{
	m_phase = Phase::PROBE_BW;
	// Not straight into the phase above the rate: the queue just drained.
	m_cycle = 2;
	m_cycle_at = now;
}

void CongestionController::update(double now, u32 in_flight)
{
	double bdp = m_max_bw > 0 && m_min_rtt > 0 ? m_max_bw * m_min_rtt : -1;

	if (m_phase != Phase::STARTUP && m_phase != Phase::PROBE_RTT && m_min_rtt >= 0
			&& now - m_min_rtt_at > MIN_RTT_WINDOW_S) {
		m_phase = Phase::PROBE_RTT;
		m_probe_rtt_until = now + std::max(PROBE_RTT_S, m_min_rtt);
		m_probe_rtt_min = -1;
	}
	switch (m_phase) {
	case Phase::STARTUP:
		if (m_filled)
			m_phase = Phase::DRAIN;
		break;
	case Phase::DRAIN:
		break;
	case Phase::PROBE_BW:
		if (m_min_rtt >= 0 && now - m_cycle_at > m_min_rtt) {
			m_cycle = (m_cycle + 1) % PROBE_BW_PHASES;
			m_cycle_at = now;
		} else if (PROBE_BW_GAINS[m_cycle] < 1 && bdp >= 0 && in_flight <= bdp) {
			// Drained already: no need to stay below the rate.
			m_cycle = (m_cycle + 1) % PROBE_BW_PHASES;
			m_cycle_at = now;
		}
		break;
	case Phase::PROBE_RTT:
		if (now >= m_probe_rtt_until) {
			if (m_probe_rtt_min >= 0)
				m_min_rtt = m_probe_rtt_min;
			m_min_rtt_at = now;
			if (m_filled)
				enterProbeBw(now);
			else
				m_phase = Phase::STARTUP;
		}
		break;
	}
	if (m_phase == Phase::DRAIN && bdp >= 0 && in_flight <= bdp)
		enterProbeBw(now);

	double gain = 1;
	switch (m_phase) {
	case Phase::STARTUP: gain = STARTUP_GAIN; break;
	case Phase::DRAIN: gain = DRAIN_GAIN; break;
	case Phase::PROBE_BW: gain = PROBE_BW_GAINS[m_cycle]; break;
	case Phase::PROBE_RTT: gain = 1; break;
	}
	if (m_max_bw > 0) {
		double rate = gain * m_max_bw;
		// STARTUP's rate only grows: early samples of a few packets are low.
		if (m_phase == Phase::STARTUP)
			rate = std::max(rate, m_pacing_rate);
		m_pacing_rate = rate;
	} else if (m_min_rtt > 0) {
		m_pacing_rate = std::max(m_pacing_rate, STARTUP_GAIN * INITIAL_WINDOW_BYTES / m_min_rtt);
	}

	if (m_phase == Phase::PROBE_RTT) {
		m_window = MIN_WINDOW_BYTES;
	} else if (bdp >= 0) {
		double gain_w = m_phase == Phase::STARTUP ? STARTUP_GAIN : WINDOW_GAIN;
		double target = gain_w * bdp + WINDOW_SPARE_BYTES;
		if (target > std::numeric_limits<u32>::max() / 2)
			target = std::numeric_limits<u32>::max() / 2;
		u32 w = std::max<u32>((u32)target, MIN_WINDOW_BYTES);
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

void CongestionController::paced(double now, u32 bytes, double extra_burst_s)
{
	if (m_pacing_rate <= 0)
		return;
	double start = std::max(m_next_send_at, now - burstBytes(extra_burst_s) / m_pacing_rate);
	m_next_send_at = start + bytes / m_pacing_rate;
}

} // namespace con
