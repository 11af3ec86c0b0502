// The sender's path model against a simulated path: a link of a fixed rate
// behind a drop-tail queue, a delay each way, random loss; time is the
// simulation's own (no sleeping), the choices seeded.

#include "congestion.h"
#include <algorithm>
#include <deque>
#include <gtest/gtest.h>
#include <random>
#include <vector>

using namespace con;

namespace
{

const u32 DATAGRAM_BYTES = 540; // a full datagram of the game and its headers
const double STEP_S = 0.0001;   // of the simulation
const double LOSS_TIMER_S = 0.5;

// One sender with its controller; everything it may send is always there.
struct Flow
{
	CongestionController cc;
	struct Sent
	{
		u64 number;
		DeliveryNote note;
		bool lost;
		double sent_at;
	};
	std::deque<Sent> unacked; // in sending order
	u64 next_number = 0;
	u32 in_flight = 0;
	u64 delivered_bytes = 0;   // over the measured stretch
	std::vector<double> rtts;  // over the measured stretch
	double start_s = 0;        // sends nothing before
	u32 startup_drops = 0;     // dropped at the full queue while in STARTUP
};

struct Path
{
	double rate;   // bytes/s
	u32 queue;     // datagrams
	double delay_s; // each way
	double loss;   // share dropped before the queue
};

// Runs the flows for seconds through one shared path; measures from
// measure_from on.
void simulate(std::vector<Flow> &flows, const Path &path, double seconds, double measure_from,
		u32 seed)
{
	std::mt19937 random(seed);
	struct InTransit
	{
		double at; // arrival of its acknowledgement at the sender
		size_t flow;
		u64 number;
		double sent_at;
	};
	// In order of arrival: all leave the one link in order, and come back
	// after the same delay.
	std::deque<InTransit> acks;
	std::deque<double> queue;   // departure times of datagrams on the link
	double link_free = 0;
	for (double now = 0; now < seconds; now += STEP_S) {
		while (!acks.empty() && acks.front().at <= now) {
			InTransit a = acks.front();
			acks.pop_front();
			Flow &f = flows[a.flow];
			// Everything sent before it that was lost is known lost now.
			while (!f.unacked.empty() && f.unacked.front().number <= a.number) {
				Flow::Sent s = f.unacked.front();
				f.unacked.pop_front();
				f.in_flight -= DATAGRAM_BYTES;
				if (s.number != a.number)
					continue;
				double rtt = now - a.sent_at;
				f.cc.acknowledged(now, DATAGRAM_BYTES, s.note, rtt, f.in_flight);
				if (now >= measure_from) {
					f.delivered_bytes += DATAGRAM_BYTES;
					f.rtts.push_back(rtt);
				}
			}
		}
		while (!queue.empty() && queue.front() <= now)
			queue.pop_front();
		for (size_t i = 0; i < flows.size(); i++) {
			Flow &f = flows[i];
			if (now < f.start_s)
				continue;
			// A lost packet with nothing after it to show its loss: its
			// resend timer says so.
			while (!f.unacked.empty() && f.unacked.front().lost
					&& f.unacked.front().sent_at + LOSS_TIMER_S < now) {
				f.unacked.pop_front();
				f.in_flight -= DATAGRAM_BYTES;
			}
			for (;;) {
				if (f.in_flight + DATAGRAM_BYTES > f.cc.window())
					break;
				if (f.cc.nextSendAt() > now)
					break;
				if (f.cc.pacingAllowance(now, 0) < DATAGRAM_BYTES && f.cc.pacingRate() > 0
						&& f.in_flight > 0)
					break;
				Flow::Sent s{f.next_number++, DeliveryNote(), false, now};
				f.cc.sent(now, DATAGRAM_BYTES, f.in_flight, s.note);
				f.cc.paced(now, DATAGRAM_BYTES, 0);
				f.in_flight += DATAGRAM_BYTES;
				bool overflow = queue.size() >= path.queue;
				bool dropped = std::uniform_real_distribution<double>(0, 1)(random) < path.loss
						|| overflow;
				if (overflow && f.cc.phase() == CongestionController::Phase::STARTUP)
					f.startup_drops++;
				if (!dropped) {
					double start = std::max(link_free, now);
					link_free = start + DATAGRAM_BYTES / path.rate;
					queue.push_back(link_free);
					acks.push_back({link_free + 2 * path.delay_s, i, s.number, now});
				}
				s.lost = dropped;
				f.unacked.push_back(s);
			}
		}
	}
}

double median(std::vector<double> v)
{
	if (v.empty())
		return 0;
	std::sort(v.begin(), v.end());
	return v[v.size() / 2];
}

const Path TEN_MBIT = {1250000, 100, 0.05, 0};

TEST(CongestionController, RandomLossLeavesTheRateAtTheLinks)
{
	// One flow through 10 Mbit/s and a 100 ms round trip: whatever the
	// random loss, it keeps the link nearly full, and the queue short.
	struct Case
	{
		double loss;
	} cases[] = {{0.0}, {0.005}, {0.02}, {0.05}};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.loss);
		std::vector<Flow> flows(1);
		Path path = TEN_MBIT;
		path.loss = c.loss;
		const double SECONDS = 10, FROM = 2;
		simulate(flows, path, SECONDS, FROM, 7);
		double rate = flows[0].delivered_bytes / (SECONDS - FROM);
		EXPECT_GT(rate, 0.85 * path.rate * (1 - c.loss));
		EXPECT_GT(flows[0].cc.pacingRate(), 0.8 * path.rate);
		EXPECT_LT(flows[0].cc.pacingRate(), 1.3 * path.rate);
		EXPECT_LT(median(flows[0].rtts), 2 * 2 * path.delay_s);
	}
}

TEST(CongestionController, FlowsSharingABottleneckShareItAndKeepItsQueueShort)
{
	struct Case
	{
		u32 flows;
		double loss;
	} cases[] = {{2, 0.0}, {2, 0.01}, {3, 0.0}};
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << c.flows << " flows, loss " << c.loss);
		std::vector<Flow> flows(c.flows);
		Path path = TEN_MBIT;
		path.loss = c.loss;
		const double SECONDS = 20, FROM = 5;
		simulate(flows, path, SECONDS, FROM, 11);
		u64 low = flows[0].delivered_bytes, high = low, total = 0;
		std::vector<double> rtts;
		for (Flow &f : flows) {
			low = std::min(low, f.delivered_bytes);
			high = std::max(high, f.delivered_bytes);
			total += f.delivered_bytes;
			rtts.insert(rtts.end(), f.rtts.begin(), f.rtts.end());
		}
		EXPECT_GE(low, 0.7 * high);
		EXPECT_GT(total / (SECONDS - FROM), 0.8 * path.rate * (1 - c.loss));
		EXPECT_LT(median(rtts), 2 * 2 * path.delay_s);
	}
}

// Two flows that start together through a short queue (100 datagrams,
// under half the path's bandwidth x round trip): their start-up stops
// when the queue begins to stand instead of overfilling it for rounds at
// twice the path's rate, so few datagrams are dropped then and the drops
// do not leave one flow far behind; they share the path from their first
// seconds on (measured from 3 s, as bench/wan_flows.sh does).
TEST(CongestionController, FlowsStartingTogetherShareFromTheirFirstSeconds)
{
	struct Case
	{
		double later_s; // the second flow's start
	} cases[] = {{0.0}, {0.001}, {0.005}, {0.02}};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.later_s);
		std::vector<Flow> flows(2);
		flows[1].start_s = c.later_s;
		const double SECONDS = 15, FROM = 3;
		simulate(flows, TEN_MBIT, SECONDS, FROM, 3);
		u64 low = std::min(flows[0].delivered_bytes, flows[1].delivered_bytes);
		u64 high = std::max(flows[0].delivered_bytes, flows[1].delivered_bytes);
		EXPECT_GE(low, 0.9 * high);
		// Ten queues' worth: the start-up that waited for the delivery rate
		// to stop growing lost about 3000.
		EXPECT_LT(flows[0].startup_drops + flows[1].startup_drops, 10 * TEN_MBIT.queue);
	}
}

TEST(CongestionController, AShortPathWithABusyReceiverKeepsWhatItIsAsked)
{
	// A game's sender on loopback: the path's own round trip is 40 us, but
	// the receiver reads its socket up to a few ms late, and the sender only
	// has what it was asked: a few answers of 17 datagrams, a new one when
	// one is acknowledged whole. After its start-up the controller must
	// neither stay in DRAIN (what is in flight never fits 40 us of the rate)
	// nor hold the answers back with its window or its pacing.
	struct Case
	{
		u32 answers;
		double read_late_max_s;
	} cases[] = {{5, 0.002}, {8, 0.002}, {8, 0.0005}, {12, 0.001}};
	const u32 CHUNKS = 17;
	const double PATH_RTT_S = 0.00004, TICK_S = 0.00001;
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << c.answers << " answers, read up to "
				<< c.read_late_max_s << " s late");
		CongestionController cc;
		struct Sent
		{
			DeliveryNote note;
			double sent_at;
			double acked_at;
			u32 answer;
		};
		std::deque<Sent> flight; // in sending order
		u32 queued = CHUNKS * c.answers, in_flight = 0, next_answer = 0, numbered = 0;
		std::vector<u32> unacked(c.answers, CHUNKS); // per answer slot
		u64 delivered = 0;
		double peak_window = 0;
		const double SECONDS = 2.0, FROM = 1.0;
		for (double now = 0; now < SECONDS; now += TICK_S) {
			// Acknowledgements come in sending order, each read late by
			// its own share of the receiver's turn.
			while (!flight.empty() && flight.front().acked_at <= now) {
				Sent s = flight.front();
				flight.pop_front();
				in_flight -= DATAGRAM_BYTES;
				cc.acknowledged(now, DATAGRAM_BYTES, s.note, now - s.sent_at, in_flight);
				if (now >= FROM)
					delivered += DATAGRAM_BYTES;
				if (--unacked[s.answer] == 0) {
					unacked[s.answer] = CHUNKS;
					queued += CHUNKS;
				}
			}
			while (queued > 0 && in_flight + DATAGRAM_BYTES <= cc.window()
					&& cc.nextSendAt() <= now) {
				Sent s;
				cc.sent(now, DATAGRAM_BYTES, in_flight, s.note);
				cc.paced(now, DATAGRAM_BYTES, 0);
				s.sent_at = now;
				double late = c.read_late_max_s * (numbered % 50) / 49.0;
				s.acked_at = std::max(now + PATH_RTT_S + late,
						flight.empty() ? 0.0 : flight.back().acked_at);
				s.answer = next_answer;
				if (++numbered % CHUNKS == 0)
					next_answer = (next_answer + 1) % c.answers;
				flight.push_back(s);
				in_flight += DATAGRAM_BYTES;
				queued--;
			}
			if (queued == 0 && in_flight < cc.window())
				cc.appLimited(in_flight);
			if (now >= FROM)
				peak_window = std::max<double>(peak_window, cc.window());
		}
		double rate = delivered / (SECONDS - FROM);
		EXPECT_NE(cc.phase(), CongestionController::Phase::DRAIN);
		// All the answers fit in the window, and the pacing is well above
		// what they need.
		EXPECT_GE(peak_window, CHUNKS * c.answers * DATAGRAM_BYTES);
		EXPECT_GT(cc.pacingRate(), 2 * rate);
	}
}

TEST(CongestionController, DrainEndsThoughWhatIsInFlightNeverFitsAShortPath)
{
	// Eight datagrams always in flight, a new one at each acknowledgement;
	// the path's own round trip is 40 us (the first datagram shows it), and
	// the receiver reads them 1 ms late. Its rate stops growing, so
	// STARTUP ends; seven datagrams never fit 40 us of the rate, but no
	// round trip shows a queue, so DRAIN must end and the pacing return to
	// the rate delivered.
	const u32 KEPT = 8;
	const double PATH_RTT_S = 0.00004, LATE_RTT_S = 0.001;
	CongestionController cc;
	struct Sent
	{
		DeliveryNote note;
		double sent_at;
	};
	std::deque<Sent> flight;
	u32 in_flight = 0;
	auto send = [&](double now) {
		Sent s;
		cc.sent(now, DATAGRAM_BYTES, in_flight, s.note);
		cc.paced(now, DATAGRAM_BYTES, 0);
		s.sent_at = now;
		flight.push_back(s);
		in_flight += DATAGRAM_BYTES;
	};
	for (u32 i = 0; i < KEPT; i++)
		send(0.0);
	double now = 0;
	for (u32 n = 0; n < 4000; n++) {
		Sent s = flight.front();
		flight.pop_front();
		// The first flight's acknowledgements are read one by one.
		double rtt = n < KEPT ? PATH_RTT_S + n * LATE_RTT_S / KEPT : LATE_RTT_S;
		now = std::max(now, s.sent_at + rtt);
		in_flight -= DATAGRAM_BYTES;
		cc.acknowledged(now, DATAGRAM_BYTES, s.note, now - s.sent_at, in_flight);
		send(now);
	}
	EXPECT_EQ(cc.phase(), CongestionController::Phase::STEADY);
	EXPECT_GE(cc.pacingRate(), KEPT * DATAGRAM_BYTES / LATE_RTT_S);
}

TEST(CongestionController, NothingMeasuredSendsTheInitialWindowAtOnce)
{
	CongestionController cc;
	EXPECT_EQ(cc.window(), CongestionController::INITIAL_WINDOW_BYTES);
	EXPECT_EQ(cc.pacingRate(), 0.0);
	EXPECT_GE(cc.pacingAllowance(0.0, 0), CongestionController::INITIAL_WINDOW_BYTES);
	EXPECT_EQ(cc.phase(), CongestionController::Phase::STARTUP);
}

} // namespace
