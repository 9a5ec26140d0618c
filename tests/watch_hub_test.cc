// SPDX-License-Identifier: MIT
// The watchers' side of the server without pipes: what a watcher is sent, and what a
// slow one is spared, decided under one lock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "relay/watchers.h"

namespace oq::relay {
namespace {

using transport::data_to_write;
using transport::line_fields;

watched_data empty() { return std::make_shared<const data_to_write>(std::string()); }
watched_data line(std::string text) { return std::make_shared<const data_to_write>(line_fields{std::move(text)}); }

watch_request names(std::vector<std::string> n) { return {watch_request::kind::names, std::move(n), {}}; }
watch_request all() { return {watch_request::kind::all, {}, {}}; }

// What a watcher would be sent now, as the lines the pipe carries.
std::vector<std::string> sent(watch_hub& hub, watch_hub::watcher& w) {
  watch_hub::batch b;
  EXPECT_TRUE(hub.next(w, b, false));
  std::vector<std::string> lines;
  for (auto& [name, ev] : b.events) lines.push_back(watch_event_line(name, ev.state.get(), ev.missed));
  for (unsigned i = 0; i < b.readies; ++i) lines.push_back("ready");
  return lines;
}

using lines = std::vector<std::string>;

// text + number, built by appending: GCC 12 warns falsely (-Wrestrict) on
// "literal" + std::string&&.
std::string numbered(std::string text, int n) { return text += std::to_string(n); }

TEST(WatchHub, AWatchIsAnsweredWithEachChannelsStateThenReady) {
  watch_hub hub;
  auto a = hub.started("A", empty());
  hub.data("A", a, line("a1"));
  hub.started("B", empty());
  auto w = hub.add_watcher();
  ASSERT_TRUE(hub.request(*w, names({"A", "B", "C"})));
  EXPECT_EQ(sent(hub, *w), (lines{"data\tA\t0\ta1", "start\tB\t0", "end\tC\t0", "ready"}));
  // A name given again adds nothing, but is answered.
  ASSERT_TRUE(hub.request(*w, names({"A"})));
  EXPECT_EQ(sent(hub, *w), (lines{"ready"}));
  // Channels that are not watched are not heard of.
  auto d = hub.started("D", empty());
  hub.data("D", d, line("d"));
  EXPECT_EQ(sent(hub, *w), (lines{}));
}

TEST(WatchHub, ASlowWatcherGetsTheLatestLineOfEachChannelAndTheCountItMissed) {
  watch_hub hub;
  auto a = hub.started("A", empty());
  auto b = hub.started("B", empty());
  auto w = hub.add_watcher();
  ASSERT_TRUE(hub.request(*w, names({"A", "B"})));
  EXPECT_EQ(sent(hub, *w), (lines{"start\tA\t0", "start\tB\t0", "ready"}));
  for (int i = 1; i <= 100; ++i) hub.data("B", b, line(numbered("b", i)));
  hub.data("A", a, line("a1"));
  EXPECT_EQ(hub.waiting(*w), 2u);  // one line per channel, however many changes
  // In the order the channels changed first; B's 99 older lines were never sent.
  EXPECT_EQ(sent(hub, *w), (lines{"data\tB\t99\tb100", "data\tA\t0\ta1"}));
  hub.data("A", a, line("a2"));
  EXPECT_EQ(sent(hub, *w), (lines{"data\tA\t0\ta2"}));
}

TEST(WatchHub, EveryWatcherIsToldOnItsOwnAndAFastOneMissesNothing) {
  watch_hub hub;
  auto a = hub.started("A", empty());
  auto fast = hub.add_watcher(), slow = hub.add_watcher();
  ASSERT_TRUE(hub.request(*fast, names({"A"})));
  ASSERT_TRUE(hub.request(*slow, all()));
  EXPECT_EQ(sent(hub, *fast), (lines{"start\tA\t0", "ready"}));
  for (int i = 0; i < 3; ++i) {
    hub.data("A", a, line(std::to_string(i)));
    EXPECT_EQ(sent(hub, *fast), (lines{numbered("data\tA\t0\t", i)}));
  }
  // The slow one's snapshot was replaced three times.
  EXPECT_EQ(sent(hub, *slow), (lines{"data\tA\t3\t2", "ready"}));
}

TEST(WatchHub, WatchAllSeesChannelsStartAndEnd) {
  watch_hub hub;
  auto w = hub.add_watcher();
  ASSERT_TRUE(hub.request(*w, all()));
  EXPECT_EQ(sent(hub, *w), (lines{"ready"}));  // no channel runs: no state, no ends
  auto a = hub.started("A", empty());
  EXPECT_EQ(sent(hub, *w), (lines{"start\tA\t0"}));
  hub.data("A", a, line("x"));
  hub.ended("A", a);
  EXPECT_EQ(sent(hub, *w), (lines{"end\tA\t1"}));
  // A channel that came and went unseen is not reported at all.
  auto b = hub.started("B", empty());
  hub.data("B", b, line("y"));
  hub.ended("B", b);
  EXPECT_EQ(sent(hub, *w), (lines{}));
}

TEST(WatchHub, AnEndOfAnEarlierChannelOfTheSameNameIsIgnored) {
  watch_hub hub;
  auto w = hub.add_watcher();
  ASSERT_TRUE(hub.request(*w, names({"A"})));
  EXPECT_EQ(sent(hub, *w), (lines{"end\tA\t0", "ready"}));
  auto first = hub.started("A", empty());
  hub.ended("A", first);
  auto second = hub.started("A", empty());
  EXPECT_EQ(sent(hub, *w), (lines{"start\tA\t2"}));
  // Late news of the first channel changes nothing.
  hub.ended("A", first);
  hub.data("A", first, line("old"));
  EXPECT_EQ(sent(hub, *w), (lines{}));
  hub.data("A", second, line("new"));
  EXPECT_EQ(sent(hub, *w), (lines{"data\tA\t0\tnew"}));
}

TEST(WatchHub, AWatcherThatNeverReadsHoldsAtMostOneLinePerChannel) {
  watch_hub hub;
  auto w = hub.add_watcher();
  ASSERT_TRUE(hub.request(*w, all()));
  std::vector<std::uint64_t> ids;
  for (int i = 0; i < 1000; ++i) {
    const std::string name = numbered("C", i);
    auto id = hub.started(name, empty());
    for (int k = 0; k < 10; ++k) hub.data(name, id, line(std::to_string(k)));
    // Half of them end again: names that came and went leave nothing behind.
    if (i % 2) hub.ended(name, id);
  }
  EXPECT_EQ(hub.waiting(*w), 500u);
}

TEST(WatchHub, AChannelWhoseNameHoldsALineFeedIsNotWatched) {
  watch_hub hub;
  auto w = hub.add_watcher();
  ASSERT_TRUE(hub.request(*w, all()));
  EXPECT_EQ(sent(hub, *w), (lines{"ready"}));
  auto id = hub.started("A\n", empty());
  hub.data("A\n", id, line("x"));
  hub.ended("A\n", id);
  EXPECT_EQ(sent(hub, *w), (lines{}));
}

TEST(WatchHub, AWatcherMayNameABoundedNumberOfChannels) {
  watch_hub hub;
  auto w = hub.add_watcher();
  std::vector<std::string> many;
  for (std::size_t i = 0; i < watch_hub::max_watched_names; ++i) many.push_back(std::to_string(i));
  EXPECT_TRUE(hub.request(*w, names(many)));
  EXPECT_FALSE(hub.request(*w, names({"one more"})));
}

// A request of many names is taken, and its states handed out, a slice at a time, so
// that neither holds the hub's lock for long; "ready" follows the last state.
TEST(WatchHub, ManyNamesAreTakenAndSentInSlices) {
  watch_hub hub;
  auto w = hub.add_watcher();
  const std::size_t n = 3 * watch_hub::names_per_slice + 7;
  std::vector<std::string> many;
  for (std::size_t i = 0; i < n; ++i) many.push_back(numbered("N", static_cast<int>(i)));
  hub.started("N5", empty());
  ASSERT_TRUE(hub.request(*w, names(many)));
  std::vector<std::string> all_lines;
  for (int batches = 0;; ++batches) {
    ASSERT_LT(batches, 10);
    auto got = sent(hub, *w);
    ASSERT_FALSE(got.empty());
    EXPECT_LE(got.size(), watch_hub::names_per_slice + 1);
    all_lines.insert(all_lines.end(), got.begin(), got.end());
    if (got.back() == "ready") break;
  }
  ASSERT_EQ(all_lines.size(), n + 1);
  for (std::size_t i = 0; i < n; ++i) {
    const std::string expected = i == 5 ? "start\tN5\t0" : "end\t" + numbered("N", static_cast<int>(i)) + "\t0";
    EXPECT_EQ(all_lines[i], expected);
  }
  EXPECT_EQ(sent(hub, *w), (lines{}));
}

// Watch-all walks the channels a slice at a time: channels that start or change
// meanwhile reach the watcher once each, in their latest state, also when the table
// grows under the walk (which then starts again).
TEST(WatchHub, WatchAllOffersEachRunningChannelOnceWhileChannelsStartAndChange) {
  // As many channels as leave the hub's table a few starts short of growing: a table of
  // the same kind, filled alike, shows where that is.
  int before = 0;
  {
    std::unordered_map<std::string, int> probe;
    while (probe.size() < 200 * watch_hub::names_per_hold ||
           probe.size() + 20 <= probe.bucket_count() * probe.max_load_factor())
      probe[numbered("C", before++)] = 0;
  }
  watch_hub hub;
  std::vector<std::uint64_t> ids;
  for (int i = 0; i < before; ++i) ids.push_back(hub.started(numbered("C", i), empty()));
  auto w = hub.add_watcher();
  std::atomic<bool> go{false}, done{false};
  std::atomic<int> started{before};
  std::map<int, std::string> last;  // a channel that changed: its latest line
  std::thread host([&] {
    while (!go) std::this_thread::yield();
    for (int i = 0; !done || i < 200; ++i) {
      hub.started(numbered("C", started++), empty());
      if (i % 4 == 0) {
        const int c = (i * 7) % before;
        hub.data(numbered("C", c), ids[static_cast<std::size_t>(c)], line(last[c] = numbered("x", i)));
      }
    }
  });
  go = true;
  ASSERT_TRUE(hub.request(*w, all()));
  done = true;
  host.join();
  std::map<std::string, std::string> seen;  // name: its line
  unsigned readies = 0;
  for (int batches = 0;; ++batches) {
    ASSERT_LT(batches, 1000);
    auto got = sent(hub, *w);
    if (got.empty()) break;
    for (const auto& l : got) {
      if (l == "ready") {
        ++readies;
        continue;
      }
      const std::size_t from = l.find('\t') + 1;
      EXPECT_TRUE(seen.emplace(l.substr(from, l.find('\t', from) - from), l).second) << "twice: " << l;
    }
  }
  EXPECT_EQ(readies, 1u);
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(started.load()));
  // One that changed is in its latest state; one that never did was offered once, as it
  // started, with nothing missed.
  for (int i = 0; i < started; ++i) {
    const std::string& l = seen[numbered("C", i)];
    if (last.count(i)) {
      EXPECT_EQ(l.rfind("data\t", 0), 0u) << l;
      EXPECT_EQ(l.substr(l.rfind('\t') + 1), last[i]) << l;
    } else {
      EXPECT_EQ(l, numbered("start\tC", i) + "\t0");
    }
  }
}

TEST(WatchHub, AnEndedWatcherIsWokenAndTakesNothingMore) {
  watch_hub hub;
  auto w = hub.add_watcher();
  hub.end(*w);
  watch_hub::batch b;
  EXPECT_FALSE(hub.next(*w, b));  // returns at once, though nothing waits
  hub.remove_watcher(w);
}

// While a watcher's pipe is full the writer takes nothing: the changes that come
// meanwhile replace each other, and once the pipe has room the writer takes the latest,
// so no line older than it waits in the pipe for the watcher.
TEST(WatchHub, NothingIsTakenWhileTheWatchersPipeIsFull) {
  watch_hub hub;
  auto a = hub.started("A", empty());
  auto w = hub.add_watcher();
  ASSERT_TRUE(hub.request(*w, names({"A"})));
  EXPECT_EQ(sent(hub, *w), (lines{"start\tA\t0", "ready"}));
  hub.data("A", a, line("a1"));
  // The pipe is full until the room check has seen two more changes come.
  watch_hub::batch b;
  int asked = 0;
  ASSERT_TRUE(hub.next(*w, b, true, [&] {
    ++asked;
    hub.data("A", a, line("a2"));
    hub.data("A", a, line("a3"));
    return true;
  }));
  EXPECT_EQ(asked, 1);
  ASSERT_EQ(b.events.size(), 1u);
  EXPECT_EQ(watch_event_line(b.events[0].first, b.events[0].second.state.get(), b.events[0].second.missed),
            "data\tA\t2\ta3");
  // A pipe that is gone ends the writer without taking anything.
  hub.data("A", a, line("a4"));
  EXPECT_FALSE(hub.next(*w, b, true, [] { return false; }));
  EXPECT_EQ(hub.waiting(*w), 1u);
  hub.remove_watcher(w);
}

// The line of the bytes a direct write is handed, which must end in CR LF.
std::string unframed(std::string_view framed) {
  EXPECT_TRUE(framed.size() >= 2 && framed.substr(framed.size() - 2) == "\r\n") << framed;
  return std::string(framed.substr(0, framed.size() >= 2 ? framed.size() - 2 : 0));
}

// A watcher's pipe as the channels' threads meet it: each line it is offered is taken or
// refused as the test says, and `during` runs while a line is being sent (the hub's
// lock let go), as another channel's thread might.
struct direct_pipe {
  std::vector<std::string> taken, offered;
  std::vector<bool> takes;  // for each offer in turn; true once they are used up
  std::function<void()> during;

  watch_hub::direct_write writer() {
    return [this](std::string_view framed) {
      const std::string l = unframed(framed);
      offered.push_back(l);
      if (auto f = std::exchange(during, nullptr)) f();
      const bool ok = offered.size() > takes.size() || takes[offered.size() - 1];
      if (ok) taken.push_back(l);
      return ok;
    };
  }
};

TEST(WatchHub, AnIdleWatchersChangeIsSentAtOnceAndOneTheDirectWriteRefusesWaitsForTheWriter) {
  watch_hub hub;
  direct_pipe pipe;
  auto w = hub.add_watcher(pipe.writer());
  ASSERT_TRUE(hub.request(*w, names({"A"})));
  EXPECT_EQ(sent(hub, *w), (lines{"end\tA\t0", "ready"}));  // what a request answers goes to the writer
  EXPECT_EQ(sent(hub, *w), (lines{}));
  auto a = hub.started("A", empty());
  hub.data("A", a, line("a1"));
  EXPECT_EQ(pipe.taken, (lines{"start\tA\t0", "data\tA\t0\ta1"}));
  EXPECT_EQ(sent(hub, *w), (lines{}));

  pipe.takes.assign(pipe.offered.size(), true);
  pipe.takes.push_back(false);  // a full pipe
  hub.data("A", a, line("a2"));
  EXPECT_EQ(pipe.offered.back(), "data\tA\t0\ta2");
  EXPECT_EQ(sent(hub, *w), (lines{"data\tA\t0\ta2"}));
  EXPECT_EQ(sent(hub, *w), (lines{}));  // the writer is done
  hub.ended("A", a);
  EXPECT_EQ(pipe.taken.back(), "end\tA\t0");
  hub.remove_watcher(w);
}

// While one change is being sent at once, nothing else is written to that watcher:
// what comes meanwhile waits for the writer, after the one being sent, and replaces it
// (counted as missed) when the pipe refused it.
TEST(WatchHub, ChangesThatComeWhileOneIsSentWaitInOrderAndReplaceARefusedOne) {
  struct {
    bool taken;
    lines writer_sends;
  } cases[] = {
      {true, {"data\tB\t0\tb1", "data\tA\t0\ta2"}},
      {false, {"data\tA\t1\ta2", "data\tB\t0\tb1"}},
  };
  for (const auto& c : cases) {
    watch_hub hub;
    direct_pipe pipe;
    auto a = hub.started("A", empty());
    auto b = hub.started("B", empty());
    auto w = hub.add_watcher(pipe.writer());
    ASSERT_TRUE(hub.request(*w, all()));
    sent(hub, *w);
    sent(hub, *w);
    pipe.takes = {c.taken};
    pipe.during = [&] {
      hub.data("B", b, line("b1"));
      hub.data("A", a, line("a2"));
    };
    hub.data("A", a, line("a1"));
    EXPECT_EQ(pipe.offered, (lines{"data\tA\t0\ta1"})) << c.taken;
    EXPECT_EQ(sent(hub, *w), c.writer_sends) << c.taken;
    hub.remove_watcher(w);
  }
}

// A watch-all watcher hears of an end only for a channel it was told runs; a change
// the pipe refused was never told, and must not count as told.
TEST(WatchHub, AWatchAllWatcherStillHearsTheEndOfAChannelWhoseEndThePipeRefused) {
  watch_hub hub;
  direct_pipe pipe;
  auto b = hub.started("B", empty());
  auto w = hub.add_watcher(pipe.writer());
  ASSERT_TRUE(hub.request(*w, all()));
  EXPECT_EQ(sent(hub, *w), (lines{"start\tB\t0", "ready"}));
  EXPECT_EQ(sent(hub, *w), (lines{}));
  pipe.takes = {false};  // a full pipe
  hub.ended("B", b);
  b = hub.started("B", empty());
  hub.data("B", b, line("b1"));
  hub.ended("B", b);
  EXPECT_EQ(sent(hub, *w), (lines{"end\tB\t3"}));
  hub.remove_watcher(w);
}

TEST(WatchHub, NothingIsSentAtOnceWhileTheWriterWritesWhatItTook) {
  watch_hub hub;
  direct_pipe pipe;
  auto a = hub.started("A", empty());
  auto w = hub.add_watcher(pipe.writer());
  ASSERT_TRUE(hub.request(*w, names({"A"})));
  watch_hub::batch taken;
  ASSERT_TRUE(hub.next(*w, taken, false));  // the writer writes these now
  hub.data("A", a, line("a1"));
  EXPECT_EQ(pipe.offered, (lines{}));
  EXPECT_EQ(sent(hub, *w), (lines{"data\tA\t0\ta1"}));
  EXPECT_EQ(sent(hub, *w), (lines{}));  // done, and waiting again
  hub.data("A", a, line("a2"));
  EXPECT_EQ(pipe.taken, (lines{"data\tA\t0\ta2"}));
  hub.remove_watcher(w);
}

TEST(WatchRequest, IsParsedOrRefusedWithAReason) {
  struct {
    line_fields fields;
    watch_request::kind kind;
    std::vector<std::string> names;
  } cases[] = {
      {{"watch", "A"}, watch_request::kind::names, {"A"}},
      {{"watch", "A", "B", ""}, watch_request::kind::names, {"A", "B", ""}},
      {{"watch-all"}, watch_request::kind::all, {}},
      {{"watch"}, watch_request::kind::bad, {}},
      {{"watch-all", "A"}, watch_request::kind::bad, {}},
      {{"get"}, watch_request::kind::bad, {}},
      {{""}, watch_request::kind::bad, {}},
      {{"WATCH", "A"}, watch_request::kind::bad, {}},
      {{"times"}, watch_request::kind::times, {}},
      {{"times", "A"}, watch_request::kind::bad, {}},
  };
  for (const auto& c : cases) {
    auto r = parse_watch_request(c.fields);
    EXPECT_EQ(r.k, c.kind) << c.fields.front();
    EXPECT_EQ(r.names, c.names) << c.fields.front();
    EXPECT_EQ(r.error.empty(), c.kind != watch_request::kind::bad) << c.fields.front();
  }
  // What the server reports of a bad request cannot break or forge a console line.
  auto r = parse_watch_request({"x\x1b[2J\r" + std::string(500, 'y')});
  EXPECT_EQ(r.error.find_first_of("\r\n\x1b"), std::string::npos);
  EXPECT_LT(r.error.size(), 200u);
}

TEST(WatchEventLine, CarriesTheHostsLineAsItCame) {
  const data_to_write none = std::string();
  const data_to_write fields = line_fields{"EURUSD", "buy", "", "1.0850"};
  const data_to_write bare_lf = line_fields{"a", "b\n"};
  const data_to_write empty_line = line_fields{""};
  EXPECT_EQ(watch_event_line("A", nullptr, 0), "end\tA\t0");
  EXPECT_EQ(watch_event_line("A", &none, 7), "start\tA\t7");
  EXPECT_EQ(watch_event_line("A", &fields, 0), "data\tA\t0\tEURUSD\tbuy\t\t1.0850");
  EXPECT_EQ(watch_event_line("A", &bare_lf, 0), "data\tA\t0\ta\tb");
  EXPECT_EQ(watch_event_line("A", &empty_line, 0), "data\tA\t0\t");
  // With a time: after the count, on start and data only.
  EXPECT_EQ(watch_event_line("A", nullptr, 0, 5), "end\tA\t0");
  EXPECT_EQ(watch_event_line("A", &none, 7, 5), "start\tA\t7\t5");
  EXPECT_EQ(watch_event_line("A", &fields, 0, 1700000000123456), "data\tA\t0\t1700000000123456\tEURUSD\tbuy\t\t1.0850");
}

// The lines of a watcher that asked for times: `server` and each state with the time
// the hub took it; one that did not ask sees the lines of old.
TEST(WatchHub, TimesAreSentOnlyToAWatcherThatAskedForThem) {
  watch_hub hub;
  const auto before = watch_clock_us();
  auto a = hub.started("A", empty());
  hub.data("A", a, line("a1"));
  const auto after = watch_clock_us();
  auto timed = hub.add_watcher(), plain = hub.add_watcher();
  ASSERT_TRUE(hub.request(*timed, {watch_request::kind::times, {}, {}}));
  ASSERT_TRUE(hub.request(*timed, names({"A", "B"})));
  ASSERT_TRUE(hub.request(*plain, names({"A", "B"})));
  EXPECT_EQ(sent(hub, *plain), (lines{"data\tA\t0\ta1", "end\tB\t0", "ready"}));
  watch_hub::batch b;
  ASSERT_TRUE(hub.next(*timed, b, false));
  EXPECT_TRUE(b.server);
  EXPECT_TRUE(b.times);
  EXPECT_LE(hub.started_us, before);
  EXPECT_EQ(b.readies, 2u);
  ASSERT_EQ(b.events.size(), 2u);
  EXPECT_EQ(b.events[0].first, "A");
  EXPECT_GE(b.events[0].second.at, before);
  EXPECT_LE(b.events[0].second.at, after);
  EXPECT_EQ(b.events[1].first, "B");
  EXPECT_FALSE(b.events[1].second.state);
  // A later change carries its own time; the server line is not sent again.
  const auto t2 = watch_clock_us();
  hub.data("A", a, line("a2"));
  ASSERT_TRUE(hub.next(*timed, b, false));
  EXPECT_FALSE(b.server);
  ASSERT_EQ(b.events.size(), 1u);
  EXPECT_GE(b.events[0].second.at, t2);
  EXPECT_EQ(sent(hub, *plain), (lines{"data\tA\t0\ta2"}));
}

// A change sent at once by the channel's thread carries the time too.
TEST(WatchHub, ADirectChangeCarriesItsTime) {
  watch_hub hub;
  auto a = hub.started("A", empty());
  std::vector<std::string> direct;
  auto w = hub.add_watcher([&](std::string_view framed) {
    direct.push_back(unframed(framed));
    return true;
  });
  ASSERT_TRUE(hub.request(*w, {watch_request::kind::times, {}, {}}));
  ASSERT_TRUE(hub.request(*w, names({"A"})));
  watch_hub::batch b;
  ASSERT_TRUE(hub.next(*w, b, false));
  ASSERT_TRUE(hub.next(*w, b, false));  // written: the watcher is idle again
  const auto before = watch_clock_us();
  hub.data("A", a, line("x"));
  ASSERT_EQ(direct.size(), 1u);
  const auto f = direct[0].find('\t', std::string("data\tA\t0\t").size());
  ASSERT_EQ(direct[0].rfind("data\tA\t0\t", 0), 0u) << direct[0];
  EXPECT_EQ(direct[0].substr(f), "\tx");
  EXPECT_GE(std::stoll(direct[0].substr(9, f - 9)), before);
}

// One change goes at once to every idle watcher, each in its own form (with the time
// when it asked for times); a watcher whose pipe refuses it gets it from its writer,
// and the others are not held up by it. An end carries no time, for any of them.
TEST(WatchHub, OneChangeGoesAtOnceToEachIdleWatcherInItsFormAndARefusedOneWaitsAlone) {
  watch_hub hub;
  auto a = hub.started("A", empty());
  struct watcher_case {
    bool times;
    bool takes;
    direct_pipe pipe;
    watch_hub::watcher_ref w;
  };
  watcher_case cases[] = {{false, true, {}, {}}, {true, true, {}, {}}, {false, false, {}, {}},
                          {true, false, {}, {}}, {false, true, {}, {}}};
  for (auto& c : cases) {
    c.w = hub.add_watcher(c.pipe.writer());
    if (c.times) {
      ASSERT_TRUE(hub.request(*c.w, {watch_request::kind::times, {}, {}}));
    }
    ASSERT_TRUE(hub.request(*c.w, names({"A"})));
    watch_hub::batch b;
    ASSERT_TRUE(hub.next(*c.w, b, false));  // the state and ready, written by the writer
    ASSERT_TRUE(hub.next(*c.w, b, false));  // done: idle
    ASSERT_TRUE(b.events.empty());
    c.pipe.takes = {c.takes, true};
  }
  const auto before = watch_clock_us();
  hub.data("A", a, line("a1"));
  const auto after = watch_clock_us();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto& c = cases[i];
    ASSERT_EQ(c.pipe.offered.size(), 1u) << i;
    const std::string& l = c.pipe.offered[0];
    if (c.times) {
      ASSERT_EQ(l.rfind("data\tA\t0\t", 0), 0u) << i << ": " << l;
      const auto tab = l.find('\t', 9);
      ASSERT_NE(tab, std::string::npos) << l;
      const auto at = std::stoll(l.substr(9, tab - 9));
      EXPECT_GE(at, before) << i;
      EXPECT_LE(at, after) << i;
      EXPECT_EQ(l.substr(tab), "\ta1") << i;
    } else {
      EXPECT_EQ(l, "data\tA\t0\ta1") << i;
    }
    watch_hub::batch b;
    ASSERT_TRUE(hub.next(*c.w, b, false));
    if (c.takes) {
      EXPECT_TRUE(b.events.empty()) << i;
    } else {
      ASSERT_EQ(b.events.size(), 1u) << i;
      EXPECT_EQ(watch_event_line(b.events[0].first, b.events[0].second.state.get(), b.events[0].second.missed),
                "data\tA\t0\ta1")
          << i;
      EXPECT_EQ(b.times, c.times) << i;
      ASSERT_TRUE(hub.next(*c.w, b, false));  // written: idle again
    }
  }
  hub.ended("A", a);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    ASSERT_EQ(cases[i].pipe.taken.size(), cases[i].takes ? 2u : 1u) << i;
    EXPECT_EQ(cases[i].pipe.taken.back(), "end\tA\t0") << i;
    hub.remove_watcher(cases[i].w);
  }
}

// Names a watcher watches already, or that a request gives twice, are answered without
// a change for each: the request's cost is the new names only.
TEST(WatchHub, KnownAndRepeatedNamesAddNothingButTheReady) {
  watch_hub hub;
  auto a = hub.started("A", empty());
  auto w = hub.add_watcher();
  ASSERT_TRUE(hub.request(*w, names({"A", "B"})));
  EXPECT_EQ(sent(hub, *w), (lines{"start\tA\t0", "end\tB\t0", "ready"}));
  ASSERT_TRUE(hub.request(*w, names({"B", "C", "A", "C", "B", "C"})));
  EXPECT_EQ(sent(hub, *w), (lines{"end\tC\t0", "ready"}));
  ASSERT_TRUE(hub.request(*w, names({"A", "A", "B", "C"})));
  ASSERT_TRUE(hub.request(*w, names({"C"})));
  EXPECT_EQ(sent(hub, *w), (lines{"ready", "ready"}));
  // Still watched as before, each once.
  hub.data("A", a, line("a1"));
  EXPECT_EQ(sent(hub, *w), (lines{"data\tA\t0\ta1"}));
}

// A request that would take the watcher past the cap is refused whole: none of its
// names is taken, nothing is sent for it.
TEST(WatchHub, ARequestPastTheCapTakesNoneOfItsNames) {
  watch_hub hub;
  auto w = hub.add_watcher();
  std::vector<std::string> many;
  for (std::size_t i = 0; i + 1 < watch_hub::max_watched_names; ++i) many.push_back(std::to_string(i));
  ASSERT_TRUE(hub.request(*w, names(many)));
  watch_hub::batch b;
  while (hub.waiting(*w)) ASSERT_TRUE(hub.next(*w, b, false));
  ASSERT_TRUE(hub.next(*w, b, false));
  EXPECT_FALSE(hub.request(*w, names({"new1", "0", "new2"})));
  EXPECT_EQ(hub.waiting(*w), 0u);
  // A name it watches already is no new name, and one new name still fits.
  EXPECT_TRUE(hub.request(*w, names({"0", "new1", "new1"})));
  EXPECT_EQ(sent(hub, *w), (lines{"end\tnew1\t0", "ready"}));
}

// A long request of new names and a channel's changes meanwhile, on two threads: the
// watcher ends with each name once, and the channel's latest line as its state.
TEST(WatchHub, ChangesDuringALongRequestReachTheWatcher) {
  watch_hub hub;
  auto id = hub.started("N777", empty());
  auto w = hub.add_watcher();
  std::vector<std::string> many;
  for (int i = 0; i < 20 * static_cast<int>(watch_hub::names_per_hold); ++i) many.push_back(numbered("N", i));
  std::atomic<bool> done{false};
  std::thread host([&] {
    for (int i = 0; !done || i < 100; ++i) hub.data("N777", id, line(numbered("x", i)));
    hub.data("N777", id, line("last"));
  });
  EXPECT_TRUE(hub.request(*w, names(many)));
  done = true;
  host.join();
  std::vector<std::string> all_lines;
  for (int batches = 0; all_lines.empty() || all_lines.back() != "ready"; ++batches) {
    ASSERT_LT(batches, 100);
    auto got = sent(hub, *w);
    all_lines.insert(all_lines.end(), got.begin(), got.end());
  }
  ASSERT_EQ(all_lines.size(), many.size() + 1);
  for (std::size_t i = 0; i < many.size(); ++i) {
    if (i != 777) {
      EXPECT_EQ(all_lines[i], "end\t" + many[i] + "\t0");
    }
  }
  EXPECT_EQ(all_lines[777].rfind("data\tN777\t", 0), 0u);
  EXPECT_EQ(all_lines[777].substr(all_lines[777].rfind('\t') + 1), "last");
}

// Waits, with a generous deadline, until `n` threads wait for the lock.
bool wait_for_waiters(const turn_mutex& m, unsigned n) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (m.waiting() < n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// Between two holds of a long piece of work, each thread that waits for the lock has it
// once before the work goes on; with none waiting, the work goes on at once.
TEST(TurnMutex, WaitersHaveTheLockBetweenHolds) {
  turn_mutex m;
  std::unique_lock lock(m);
  m.let_waiters_in();  // none waits: returns at once, the lock still held
  std::atomic<int> turns{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i)
    waiters.emplace_back([&] {
      std::lock_guard g(m);
      ++turns;
    });
  ASSERT_TRUE(wait_for_waiters(m, 3));
  m.let_waiters_in();
  EXPECT_EQ(turns.load(), 3);
  // Two threads doing such work in turns: each lets the other in, neither waits for ever.
  lock.unlock();
  for (auto& t : waiters) t.join();
  std::atomic<long> total{0};
  const auto work = [&] {
    std::lock_guard g(m);
    for (int i = 0; i < 2000; ++i) {
      ++total;
      if (i % 16 == 0) m.let_waiters_in();
    }
  };
  std::thread other(work);
  work();
  other.join();
  EXPECT_EQ(total.load(), 4000);
}

}  // namespace
}  // namespace oq::relay
