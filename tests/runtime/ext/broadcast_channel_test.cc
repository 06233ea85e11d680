// BroadcastChannel: the hub's delivery rules, channels within one runtime,
// and separate hubs for separate runtime instances. Delivery between a
// runtime and its workers is in worker_test.cc.
#include <gtest/gtest.h>

#include "runtime/ext/broadcast_channel/broadcast_channel_hub.h"
#include "runtime/ext/web_runtime_support.h"

namespace kelp::runtime::testing {
namespace {

using ext::BroadcastChannelHub;

using Strings = std::vector<std::string>;

// Collects every message a subscriber receives, until it is unsubscribed.
struct Inbox {
  Strings got;
  bool ended = false;
};

void listen(BroadcastChannelHub& hub, std::uint64_t id, std::shared_ptr<Inbox> inbox) {
  hub.receive(id, [&hub, id, inbox](std::optional<BroadcastChannelHub::Message> m) {
    if (!m) {
      inbox->ended = true;
      return;
    }
    inbox->got.emplace_back(m->begin(), m->end());
    listen(hub, id, inbox);
  });
}

BroadcastChannelHub::Message bytes(const std::string& text) { return {text.begin(), text.end()}; }

TEST(BroadcastChannelHub, DeliversToOtherSubscribersOfTheNameWithinItsCapacity) {
  BroadcastChannelHub hub(3);
  auto a = hub.subscribe("room");
  auto b = hub.subscribe("room");
  auto lagging = hub.subscribe("room");  // nobody receives for it yet
  auto other = hub.subscribe("hall");
  auto at_a = std::make_shared<Inbox>(), at_b = std::make_shared<Inbox>(), at_other = std::make_shared<Inbox>();
  listen(hub, a, at_a);
  listen(hub, b, at_b);
  listen(hub, other, at_other);

  for (const char* m : {"1", "2", "3", "4", "5"}) hub.post(a, bytes(m));
  EXPECT_EQ(at_b->got, (Strings{"1", "2", "3", "4", "5"}));
  EXPECT_TRUE(at_a->got.empty());  // not to the sender
  EXPECT_TRUE(at_other->got.empty());
  // Falling behind loses the oldest messages.
  auto at_lagging = std::make_shared<Inbox>();
  listen(hub, lagging, at_lagging);
  EXPECT_EQ(at_lagging->got, (Strings{"3", "4", "5"}));

  // Unsubscribing answers the pending receive with nothing and stops delivery.
  hub.unsubscribe(b);
  EXPECT_TRUE(at_b->ended);
  hub.post(a, bytes("6"));
  hub.post(b, bytes("from a gone subscriber"));
  EXPECT_EQ(at_b->got.size(), 5u);
  EXPECT_EQ(at_lagging->got, (Strings{"3", "4", "5", "6"}));
  EXPECT_TRUE(at_a->got.empty());
}

TEST(BroadcastChannel, ChannelsOfOneRuntimeReachEachOtherButNotThemselves) {
  auto rt = make_web_runtime();
  ASSERT_TRUE(rt);
  // Delivery order per channel follows posting order, so a message that
  // should not arrive would show up before a later one that does.
  EXPECT_EQ(eval_async(*rt, R"(
    const next = (ch) => new Promise((r) => { ch.onmessage = (e) => r(e.data); });
    const a = new BroadcastChannel('room'), b = new BroadcastChannel('room'), c = new BroadcastChannel('room');
    const d = new BroadcastChannel('hall');
    const out = [];
    const atB = next(b), atC = next(c);
    a.postMessage({ from: 'a', list: [1, 2] });
    out.push(JSON.stringify(await atB), JSON.stringify(await atC));
    c.close();
    c.close();
    const atA = next(a), atD = next(d);
    b.postMessage('from b');
    new BroadcastChannel('hall').postMessage('hall only');
    out.push(await atA, await atD);
    try { c.postMessage('closed'); } catch (e) { out.push(e.name); }
    try { a.postMessage(() => 1); } catch (e) { out.push(e.name); }
    a.close(); b.close(); d.close();
    return out.join('|');
  )"),
            "{\"from\":\"a\",\"list\":[1,2]}|{\"from\":\"a\",\"list\":[1,2]}|from b|hall only|InvalidStateError|"
            "DataCloneError");
}

TEST(BroadcastChannel, RuntimesWithDefaultOptionsDoNotShareAHub) {
  auto first = make_web_runtime();
  auto second = make_web_runtime();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(eval(*first, "globalThis.ch = new BroadcastChannel('room'); 'ok'"), "ok");
  EXPECT_EQ(eval(*second, R"(
    globalThis.one = new BroadcastChannel('room');
    globalThis.two = new BroadcastChannel('room');
    globalThis.got = new Promise((r) => { two.onmessage = (e) => r(e.data); });
    'ok')"),
            "ok");
  // Posted first: it would be ahead of the local message if it arrived.
  EXPECT_EQ(eval(*first, "ch.postMessage('from the first'); ch.close(); 'ok'"), "ok");
  EXPECT_EQ(eval_async(*second, "one.postMessage('local'); const v = await got; one.close(); two.close(); return v;"),
            "local");
}

}  // namespace
}  // namespace kelp::runtime::testing
