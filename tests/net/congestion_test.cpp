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

TEST(CongestionController, NothingMeasuredSendsTheInitialWindowAtOnce)
{
	CongestionController cc;
	EXPECT_EQ(cc.window(), CongestionController::INITIAL_WINDOW_BYTES);
	EXPECT_EQ(cc.pacingRate(), 0.0);
	EXPECT_GE(cc.pacingAllowance(0.0, 0), CongestionController::INITIAL_WINDOW_BYTES);
	EXPECT_EQ(cc.phase(), CongestionController::Phase::STARTUP);
}

} // namespace
