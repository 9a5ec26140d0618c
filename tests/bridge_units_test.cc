// SPDX-License-Identifier: MIT
// The bridge's pure parts, without a broker: what a follower admits, and what presence
// and status lines say.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bridge/admission.h"
#include "bridge/payload.h"
#include "bridge/presence.h"
#include "bridge/replay_state.h"
#include "bridge/signing.h"

namespace oq::bridge {
namespace {

// Runs admission, presence and state handling on fixed keys and explicit times, so a result
// depends on neither a broker nor the wall clock. Most tests walk a table: each row holds an input
// and the expected result, and one loop makes the call and labels a failure with the row. The
// tests share just the two keys and the topic, and build their own messages and presences. The
// last test alone touches the disk, opening two stores in turn on one path to show what survives a
// restart.
const key k1(32, 0x11), k2(32, 0x22);
const std::string topic = "orbiquill/EURUSD";

// The signature covers the topic, both stamps and the payload. A test forges a message by signing
// one set of values here and handing admit another.
user_properties signed_props(const key& k, std::string_view t, std::uint64_t seq, std::int64_t time_us,
                             std::string_view payload) {
  return {{seq_property, std::to_string(seq)},
          {time_property, std::to_string(time_us)},
          {sig_property, signature(k, t, seq, time_us, payload)}};
}

TEST(BridgeAdmission, TableOfMessagesAndVerdicts) {
  // k1 stands second in `both`, so a message signed with it passes only if admit tries more than
  // the first key.
  const std::vector<key> none, keys{k1}, both{k2, k1};
  const std::string line = "EURUSD\tbuy\t1.0001";
  struct row {
    const char* what;
    // Held by reference: the key lists must outlive the table, which is why they are declared
    // before it.
    const std::vector<key>& keys;
    user_properties props;
    std::string payload;
    // The sequence and time of the last line taken, empty when there was none. An equal stamp
    // still passes, an older one does not: after 10, a second 10 is relayed and 9 is refused.
    std::optional<stamp> last;
    verdict::kind_t kind;
    std::string why;  // for a refusal or a drop
  };
  // Each forged row changes one thing against a good message; "renumbered" claims 11 under a
  // signature made for 10. "010" counts as no signature at all, not as a bad one. The CR row has
  // keys but no signature and still expects a drop, so the payload's form is judged before its
  // signature.
  const std::vector<row> rows = {
      {"signed, first", keys, signed_props(k1, topic, 10, 1000, line), line, {}, verdict::relay, ""},
      {"signed by the second key of the file", both, signed_props(k1, topic, 10, 1000, line), line, {},
       verdict::relay, ""},
      {"the same message again (a reconnect)", keys, signed_props(k1, topic, 10, 1000, line), line, stamp{10, 1000},
       verdict::relay, ""},
      {"replayed: older than the last taken", keys, signed_props(k1, topic, 9, 900, line), line, stamp{10, 1000},
       verdict::refused, "it is older than the last line taken (sequence 9 after 10): replayed"},
      {"unsigned", keys, {}, line, {}, verdict::refused, "it is not signed"},
      {"stamped but unsigned", keys, {{seq_property, "1"}, {time_property, "2"}}, line, {}, verdict::refused,
       "it is not signed"},
      {"altered line", keys, signed_props(k1, topic, 10, 1000, line), "EURUSD\tsell\t1.0001", {}, verdict::refused,
       "its signature does not check (forged, or altered on the way)"},
      {"moved from another topic", keys, signed_props(k1, "orbiquill/GBPUSD", 10, 1000, line), line, {},
       verdict::refused, "its signature does not check (forged, or altered on the way)"},
      {"renumbered", keys,
       {{seq_property, "11"}, {time_property, "1000"}, {sig_property, signature(k1, topic, 10, 1000, line)}}, line, {},
       verdict::refused, "its signature does not check (forged, or altered on the way)"},
      {"a sequence number with a leading zero", keys,
       {{seq_property, "010"}, {time_property, "1000"}, {sig_property, signature(k1, topic, 10, 1000, line)}}, line,
       {}, verdict::refused, "it is not signed"},
      {"signed with another key", keys, signed_props(k2, topic, 10, 1000, line), line, {}, verdict::refused,
       "its signature does not check (forged, or altered on the way)"},
      {"no key: relayed unchecked", none, signed_props(k1, topic, 10, 1000, line), line, {}, verdict::relay, ""},
      {"no key, unsigned", none, {}, line, {}, verdict::relay, ""},
      {"a CR in the payload", keys, {}, "a\rb", {}, verdict::dropped, "it holds a CR or LF"},
      {"not UTF-8", none, {}, "\xff", {}, verdict::dropped, "it is not valid UTF-8"},
      {"too long", none, {}, std::string(max_payload_bytes + 1, 'x'), {}, verdict::dropped,
       std::to_string(max_payload_bytes + 1) + " bytes, more than the " + std::to_string(max_payload_bytes) +
           " that a line may hold"},
      {"encrypted, to a bridge without --encrypt", keys, {{enc_property, enc_scheme}}, "\x01\x02", {},
       verdict::refused, "it is encrypted (give --encrypt and the key file)"},
  };
  // Without decryption keys and with the flag false, admit stands for a bridge run without
  // --encrypt.
  const std::vector<key> no_eks;
  for (const auto& r : rows) {
    const verdict v = admit(topic, r.props, r.payload, {r.keys, no_eks, false}, r.last);
    EXPECT_EQ(v.kind, r.kind) << r.what;
    if (r.kind == verdict::relay) {
      EXPECT_EQ(v.line, r.payload) << r.what;
      // A relayed line counts as checked exactly when there was a key to check it with; a bridge
      // without keys relays but must not claim more.
      EXPECT_EQ(v.checked, !r.keys.empty()) << r.what;
    } else {
      EXPECT_EQ(v.why, r.why) << r.what;
    }
  }
  // With no key the signature cannot be verified, yet the verdict still reports that one was there
  // and keeps the stamp the message carried.
  const verdict unchecked = admit(topic, signed_props(k1, topic, 10, 1000, line), line, {none, no_eks, false}, {});
  EXPECT_TRUE(unchecked.signed_unchecked);
  EXPECT_EQ(unchecked.stamped, (stamp{10, 1000}));
  EXPECT_EQ(admit(topic, {}, "a\nb", {keys, no_eks, false}, {}).text(),
            "dropped a message from the broker: it holds a CR or LF");
}

TEST(BridgeAdmission, EncryptedLinesDecryptOnlyWhereTheyWereSealed) {
  // Encryption keys are derived from the signing keys, so `other` is what a follower holding k2
  // would decrypt with.
  const std::vector<key> keys{k1}, eks{encryption_key(k1)}, other{encryption_key(k2)};
  const std::string line = "EURUSD\tbuy\t1.0001";
  // Encrypts first, then signs the encrypted text under the same sequence and time. The signature
  // therefore checks in the rows below, and a refusal comes from the encryption step.
  auto sealed = [&](std::string_view l, std::string_view t = topic) {
    std::string p = *encrypt(eks.front(), t, 7, 700, l);
    user_properties props = signed_props(k1, t, 7, 700, p);
    // Appended last on purpose: the test changes the scheme later through back().
    props.emplace_back(enc_property, enc_scheme);
    return std::pair{p, props};
  };
  {
    auto [p, props] = sealed(line);
    const verdict v = admit(topic, props, p, {keys, eks, true}, {});
    // Stops here on a refusal, since the line compared next would mean nothing.
    ASSERT_TRUE(v.relayed()) << v.why;
    EXPECT_EQ(v.line, line);
    // Looks only at the start of the payload: plain text sent by mistake would be found at
    // position 0.
    EXPECT_NE(p.find("EURUSD"), 0u);
  }
  struct row {
    const char* what;
    std::string payload;
    user_properties props;
    const std::vector<key>& eks;
    std::string why;
  };
  auto [good, good_props] = sealed(line);
  // Encryption accepts both a line break and an empty text, so these two show that the decrypted
  // text is checked again. The verdict is then a refusal, where a plain payload with a line break
  // is a drop.
  auto [nl, nl_props] = sealed("a\nb");
  auto [empty, empty_props] = sealed("");
  // Correctly signed but without the encryption property, so a bridge that demands encryption must
  // still refuse it.
  user_properties plain = signed_props(k1, topic, 7, 700, line);
  user_properties other_scheme = good_props;
  other_scheme.back().second = "rot13";
  const std::vector<row> rows = {
      {"not encrypted", line, plain, eks, "it is not encrypted"},
      {"another scheme", good, other_scheme, eks, "it is encrypted in a way this bridge does not know (rot13)"},
      {"another key", good, good_props, other,
       "it does not decrypt with the key file (altered, or encrypted with another key)"},
      {"decrypts to two lines", nl, nl_props, eks, "it decrypts to no line: it holds a CR or LF"},
      {"decrypts to nothing", empty, empty_props, eks, "it decrypts to no line: it is empty"},
  };
  for (const auto& r : rows) {
    const verdict v = admit(topic, r.props, r.payload, {keys, r.eks, true}, {});
    EXPECT_EQ(v.kind, verdict::refused) << r.what;
    EXPECT_EQ(v.why, r.why) << r.what;
  }
}

TEST(BridgePresence, EncodedAndDecodedBack) {
  // A whole number of milliseconds: the text has three decimals, so a finer time would not come
  // back equal.
  const std::int64_t t = 1797445203114000;  // 2026-12-16T18:20:03.114Z
  EXPECT_EQ(utc_text(t), "2026-12-16T18:20:03.114Z");
  EXPECT_EQ(parse_utc("2026-12-16T18:20:03.114Z"), t);
  EXPECT_EQ(parse_utc(""), std::nullopt);
  EXPECT_EQ(parse_utc("yesterday"), std::nullopt);
  struct row {
    std::string payload;
    // When false, decoding must fail and the remaining columns are not compared.
    bool is_one;
    bool online, all, vanished;
    std::int64_t since;
    std::string client;
    std::set<std::string> names;
  };
  // Stands in for the missing time of a presence encoded with time 0. The third row has an empty
  // time field, so it decodes as vanished, since 42.
  const std::int64_t now = 42;
  const std::vector<row> rows = {
      {encode_presence(true, t, "c1", false, {"A", "B"}), true, true, false, false, t, "c1", {"A", "B"}},
      {encode_presence(false, t, "c1", true, {}), true, false, true, false, t, "c1", {}},
      {encode_presence(false, 0, "c1", false, {"A"}), true, false, false, true, now, "c1", {"A"}},
      {"online\t2026-12-16T18:20:03.114Z\tc1\tall", true, true, true, false, t, "c1", {}},
      {"online", false, false, false, false, 0, "", {}},
      {"maybe\t\tc\tall", false, false, false, false, 0, "", {}},
      {"online\t\tc\tsome", false, false, false, false, 0, "", {}},
      // The heartbeat is no name, wherever the names end.
      {encode_presence(true, t, "c1", false, {"A"}, 5), true, true, false, false, t, "c1", {"A"}},
      {encode_presence(true, t, "c1", true, {}, 7), true, true, true, false, t, "c1", {}},
      {"online\t2026-12-16T18:20:03.114Z\tc1\tnamed\tA\theartbeat/x", true, true, false, false, t, "c1", {"A"}},
  };
  for (const auto& r : rows) {
    auto p = decode_presence(r.payload, now);
    ASSERT_EQ(p.has_value(), r.is_one) << r.payload;
    if (!p) continue;
    EXPECT_EQ(p->online, r.online) << r.payload;
    EXPECT_EQ(p->all, r.all) << r.payload;
    EXPECT_EQ(p->vanished, r.vanished) << r.payload;
    EXPECT_EQ(p->since_us, r.since) << r.payload;
    EXPECT_EQ(p->client, r.client) << r.payload;
    EXPECT_EQ(p->names, r.names) << r.payload;
  }
  // The exact text is pinned as well, because a round trip alone would still pass if encoder and
  // decoder changed together.
  EXPECT_EQ(encode_presence(true, t, "c1", false, {"A", "B"}), "online\t2026-12-16T18:20:03.114Z\tc1\tnamed\tA\tB");
  EXPECT_EQ(encode_presence(true, t, "c1", false, {"A", "B"}, 5),
            "online\t2026-12-16T18:20:03.114Z\tc1\tnamed\tA\tB\theartbeat/5");
  EXPECT_EQ(encode_presence(true, t, "c1", true, {}, 5), "online\t2026-12-16T18:20:03.114Z\tc1\tall\theartbeat/5");
  // An offline master sends no heartbeat.
  EXPECT_EQ(encode_presence(false, 0, "c1", true, {}, 5), "offline\t\tc1\tall");
  // The heartbeat as written, and nothing else: a follower that knows none has none to wait for.
  const std::vector<std::pair<std::string, int>> beats = {
      {"heartbeat/5", 5},     {"heartbeat/65535", 65535}, {"heartbeat/65536", 0}, {"heartbeat/0", 0},
      {"heartbeat/05", 0},    {"heartbeat/-5", 0},         {"heartbeat/5s", 0},    {"heartbeat/", 0},
      {"heartbeat/999999", 0}};
  // A malformed or out-of-range heartbeat reads as 0 without spoiling the presence: 65535 is
  // taken, 65536 gives 0, and the name A is still found in either case.
  for (const auto& [field, secs] : beats) {
    auto p = decode_presence("online\t2026-12-16T18:20:03.114Z\tc1\tnamed\tA\t" + field, now);
    ASSERT_TRUE(p) << field;
    EXPECT_EQ(p->heartbeat_s, secs) << field;
    EXPECT_EQ(p->names, std::set<std::string>{"A"}) << field;
  }
  // An offline presence yields no heartbeat even if the text carries a well-formed one.
  EXPECT_EQ(decode_presence("offline\t2026-12-16T18:20:03.114Z\tc1\tall\theartbeat/5", now)->heartbeat_s, 0);
  // Silence: two heartbeats and 2 s, and never before the follower's own link, cut, is
  // found down (two keepalives after a cut at most a heartbeat after the last presence).
  EXPECT_EQ(silence_after(5, 5), std::chrono::seconds(18));
  // Two heartbeats and 2 s would be only 4 s here, so the follower's own link sets the limit. With
  // a heartbeat of 60 the first rule wins: 2 * 60 + 2 = 122.
  EXPECT_EQ(silence_after(1, 5), std::chrono::seconds(14));
  EXPECT_EQ(silence_after(60, 5), std::chrono::seconds(122));
  EXPECT_EQ(encode_presence(false, 0, "c1", true, {}), "offline\t\tc1\tall");
}

TEST(BridgePresence, TheMasterOfAChannelAndTheStatusLine) {
  const std::int64_t t = 1797445203114000;
  std::map<std::string, presence> ps;
  EXPECT_EQ(master_of(ps, "A").state, "unknown");
  ps["p/$presence/old"] = *decode_presence(encode_presence(false, t - 1000000, "old", false, {"A"}), 0);
  EXPECT_EQ(master_of(ps, "A").state, "offline");
  // Online since a second before the other went offline, and serving all channels, so it answers
  // for A and also for B, which no presence names.
  ps["p/$presence/new"] = *decode_presence(encode_presence(true, t - 2000000, "new", true, {}), 0);
  const master_state m = master_of(ps, "A");
  EXPECT_EQ(m.state, "online");  // an online master wins over a later offline one
  EXPECT_EQ(m.client, "new");
  EXPECT_EQ(master_of(ps, "B").state, "online");
  // Channels are given as B, A and printed as A, B. A last-line time of 0 prints as "-". The
  // "old-only" channel is named by nobody, so the master that serves all answers for it.
  EXPECT_EQ(status_line(true, t, {{"B", master_of(ps, "B"), 0}, {"A", master_of(ps, "old-only"), t}}, true),
            "broker\tup\t2026-12-16T18:20:03.114Z\tA\tonline\t2026-12-16T18:20:01.114Z\t2026-12-16T18:20:03.114Z"
            "\tsigned\tB\tonline\t2026-12-16T18:20:01.114Z\t-\tsigned");
  // A default master_state prints as unknown with "-" for its time, and the false flag turns
  // "signed" into "unchecked".
  EXPECT_EQ(status_line(false, t, {{"C", master_state{}, 0}}, false),
            "broker\tdown\t2026-12-16T18:20:03.114Z\tC\tunknown\t-\t-\tunchecked");
  EXPECT_EQ(stopped_line(t), "bridge\tstopped\t2026-12-16T18:20:03.114Z");
  // The line says when it was written, and every how many seconds it is again.
  EXPECT_EQ(status_line(true, t, {{"C", master_state{}, 0}}, false, t + 5000000, 5),
            "broker\tup\t2026-12-16T18:20:03.114Z\tC\tunknown\t-\t-\tunchecked\twritten\t2026-12-16T18:20:08.114Z\t5");
  EXPECT_EQ(status_line(false, t, {}, true, t, 5), "broker\tdown\t2026-12-16T18:20:03.114Z\twritten\t2026-12-16T18:20:03.114Z\t5");
  // A deleted presence is forgotten by its caller; what is left decides.
  ps.erase("p/$presence/new");
  EXPECT_EQ(master_of(ps, "A").state, "offline");
}

TEST(BridgePresence, ASilentMasterIsOfflineSinceItWasLastHeard) {
  // Thirty seconds after the master came online, so the two possible "since" values cannot be
  // confused.
  const std::int64_t t = 1797445203114000, heard = t + 30000000;
  struct row {
    const char* what;
    std::vector<std::pair<std::string, presence>> presences;
    std::string state;
    std::int64_t since;
    bool silent, vanished;
  };
  // The decoded presence still says online; silence is set by hand afterwards, as is the time it
  // was last heard.
  auto online = [&](bool silent) {
    auto p = *decode_presence(encode_presence(true, t, "m", false, {"A"}, 5), 0);
    p.heard_us = heard;
    p.silent = silent;
    return p;
  };
  // Carries no time of its own, so it takes the decoding time, t + 60 s, and counts as vanished.
  auto will = *decode_presence(encode_presence(false, 0, "m", false, {"A"}), t + 60000000);
  auto stopped = *decode_presence(encode_presence(false, t + 1000000, "m2", false, {"A"}), 0);
  // An online master beats a silent one. Among offline ones the latest time decides: silent since
  // t + 30 s wins over stopped at t + 1 s.
  const std::vector<row> rows = {
      {"heard", {{"m", online(false)}}, "online", t, false, false},
      {"silent: offline since last heard", {{"m", online(true)}}, "offline", heard, true, false},
      {"silent, and another master online", {{"m", online(true)}, {"m2", online(false)}}, "online", t, false, false},
      {"silent, and another stopped earlier", {{"m", online(true)}, {"m2", stopped}}, "offline", heard, true, false},
      {"its will came after", {{"m", will}}, "offline", t + 60000000, false, true},
  };
  for (const auto& r : rows) {
    std::map<std::string, presence> ps(r.presences.begin(), r.presences.end());
    const master_state m = master_of(ps, "A");
    EXPECT_EQ(m.state, r.state) << r.what;
    EXPECT_EQ(m.since_us, r.since) << r.what;
    EXPECT_EQ(m.silent, r.silent) << r.what;
    EXPECT_EQ(m.vanished, r.vanished) << r.what;
  }
}

TEST(BridgeState, WrittenAndReadBackAndDamageIsSaid) {
  bridge_state s;
  s.published = 1797445203114000;
  s.taken["orbiquill/EURUSD"] = {1797445203114001, 1797445203114000};
  s.taken["orbiquill/$presence/m 1"] = {5, 6};  // a topic may hold spaces and '$'
  std::string why;
  EXPECT_EQ(decode_state(encode_state(s), why), s) << why;
  // Topics come out sorted, '$' before 'E', whatever the order of insertion. The topic is the last
  // field of its line, after the tabs, so spaces in it do no harm.
  EXPECT_EQ(encode_state(s), "orbiquill-bridge-state 1\npublished\t1797445203114000\n"
                             "taken\t5\t6\torbiquill/$presence/m 1\n"
                             "taken\t1797445203114001\t1797445203114000\torbiquill/EURUSD\n");
  struct row {
    std::string text, why;
  };
  // Numbers must be in plain form: "01" and "-1" are rejected by line number. The last row also
  // lacks its final newline, yet expects the length message, so size is tested first.
  const std::vector<row> rows = {
      {"", "it is empty"},
      {"something else\n", "it is no state file of this bridge"},
      {"orbiquill-bridge-state 1\ntaken\t1\t2\tT", "its last line is cut short"},
      {"orbiquill-bridge-state 1\ntaken\t01\t2\tT\n", "line 2 is not one of it"},
      {"orbiquill-bridge-state 1\ntaken\t1\t2\n", "line 2 is not one of it"},
      {"orbiquill-bridge-state 1\npublished\t-1\n", "line 2 is not one of it"},
      {"orbiquill-bridge-state 1\n" + std::string(max_state_bytes, 'x'),
       "it is longer than " + std::to_string(max_state_bytes) + " bytes"},
  };
  for (const auto& r : rows) {
    std::string w;
    // Only the first 40 characters are printed, which keeps the oversized row from flooding the
    // output.
    EXPECT_FALSE(decode_state(r.text, w)) << r.text.substr(0, 40);
    EXPECT_EQ(w, r.why) << r.text.substr(0, 40);
  }
}

TEST(BridgeState, AMasterNumbersAboveItsLastRunAndTheFileIsPrivate) {
  // The process id keeps test programs running at the same time out of each other's directory.
  const std::string dir = testing::TempDir() + "bridge-state-" + std::to_string(::getpid());
  // Neither directory exists yet, so the store has to create both before it can write.
  const std::string path = dir + "/sub/state";
  std::filesystem::remove_all(dir);
  std::uint64_t last = 0;
  {
    // The block ends this store's life before the file is examined and opened again.
    state_store st(path);
    st.load(10);
    // The given time serves as the number while it is above the last one; asked again with 1000,
    // the store counts on to 1001.
    last = st.next_seq(1000);
    EXPECT_EQ(last, 1000u);
    EXPECT_EQ(st.next_seq(1000), 1001u);
    // A time of 0 plays a clock that jumped back; the number handed out is kept for comparison
    // after the restart.
    last = st.next_seq(0);
    st.took("orbiquill/A", {7, 8});
  }
#ifndef _WIN32  // a user's files are private there by their place
  // Masking with perms::all leaves just the nine permission bits, which must be read and write for
  // the owner alone.
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
#endif
  {
    // Started again with a clock set back: still above the last number.
    state_store st(path);
    st.load(10);
    EXPECT_EQ(st.loaded().taken.at("orbiquill/A"), (stamp{7, 8}));
    // The time 5 lies far below the earlier numbers, so only what was read from the file can lift
    // the result above `last`.
    EXPECT_GT(st.next_seq(5), last);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace oq::bridge
