/*
 * Connects script to the in-process channel hub. Subscribing registers with the hub, wraps the
 * hub's id in a Subscription resource and hands script a resource number; sending and receiving
 * turn that number back into the Subscription and call the hub with its id. A receive is
 * asynchronous: its PendingOp travels into the hub inside a callback and is settled when a message
 * comes or the wait ends. The hub itself is read from the op state, where the extension's
 * initialiser puts it.
 */
#include "runtime/ext/broadcast_channel/broadcast_channel_ops.h"

#include <memory>

#include "runtime/core/binding.h"
#include "runtime/core/op_state.h"
#include "runtime/core/resource_table.h"
#include "runtime/ext/broadcast_channel/broadcast_channel_hub.h"
#include "runtime/ext/web/bytes.h"
#include "runtime/ext/web/platform_extensions.h"

namespace kelp::runtime::ext {
namespace {

// One BroadcastChannel object's subscription; closing it stops delivery.
class Subscription final : public Resource {
 public:
  Subscription(std::shared_ptr<BroadcastChannelHub> hub, std::uint64_t id) : hub_(std::move(hub)), id_(id) {}
  // Covers a subscription dropped without close(). After a close() the hub gets the same id a
  // second time, so unsubscribe has to tolerate ids it no longer holds.
  ~Subscription() override { hub_->unsubscribe(id_); }
  std::string name() const override { return "broadcastChannel"; }
  void close() override { hub_->unsubscribe(id_); }

  BroadcastChannelHub& hub() const { return *hub_; }
  std::uint64_t id() const { return id_; }

 private:
  // Shared ownership keeps the hub alive for the unsubscribe call in the destructor.
  std::shared_ptr<BroadcastChannelHub> hub_;
  std::uint64_t id_;
};

Result<std::shared_ptr<Subscription>, OpError> subscription_arg(OpCall& call) {
  auto rid = call.number_arg(0);
  if (!rid) return Err(rid.error());
  return call.resources().get<Subscription>(static_cast<ResourceId>(rid.value()));
}

OpResult op_broadcast_subscribe(OpCall& call) {
  auto name = call.string_arg(0);
  if (!name) return Err(name.error());
  // The state stores a shared_ptr that may itself be null, hence two checks below: entry absent,
  // or entry present but empty.
  auto* hub = call.state().try_borrow<std::shared_ptr<BroadcastChannelHub>>();
  if (!hub || !*hub) return Err(OpError::error("BroadcastChannel is not available in this runtime"));
  const std::uint64_t id = (*hub)->subscribe(std::move(name).value());
  ResourceId rid = call.resources().add(std::make_shared<Subscription>(*hub, id));
  return op_value(v8::Number::New(call.isolate(), rid));
}

// Unknown ids are ignored: closing twice is harmless.
OpResult op_broadcast_unsubscribe(OpCall& call) {
  auto rid = call.number_arg(0);
  if (!rid) return Err(rid.error());
  const auto id = static_cast<ResourceId>(rid.value());
  // The lookup as a Subscription comes first, so close is reached only for a number that resolves
  // to one.
  if (call.resources().get<Subscription>(id)) (void)call.resources().close(id);
  return call.undefined();
}

OpResult op_broadcast_send(OpCall& call) {
  auto sub = subscription_arg(call);
  if (!sub) return Err(sub.error());
  auto bytes = bytes_arg(call, 1);
  if (!bytes) return Err(bytes.error());
  sub.value()->hub().post(sub.value()->id(), BroadcastChannelHub::Message(bytes->begin(), bytes->end()));
  return call.undefined();
}

Result<void, OpError> op_broadcast_recv(OpCall& call, PendingOp op) {
  auto sub = subscription_arg(call);
  if (!sub) return Err(sub.error());
  // The hub's receivers are copyable; the op is not.
  auto pending = std::make_shared<PendingOp>(std::move(op));
  // With a message already queued the callback runs inside this call. The message moves on into
  // the settle closure, because its V8 value can be built only once an isolate is at hand.
  sub.value()->hub().receive(sub.value()->id(), [pending](std::optional<BroadcastChannelHub::Message> message) {
    pending->settle([message = std::move(message)](v8::Isolate* isolate, v8::Local<v8::Context>) -> OpResult {
      // Unsubscribed, replaced by a newer receive or unknown to the hub: script sees null for all
      // three.
      if (!message) return op_value(v8::Null(isolate));
      return op_value(new_uint8_array(isolate, *message));
    });
  });
  return Ok{};
}

}  // namespace

std::vector<OpDecl> broadcast_channel_ops() {
  return {
      OpDecl::make_sync("op_broadcast_subscribe", op_broadcast_subscribe),
      OpDecl::make_sync("op_broadcast_unsubscribe", op_broadcast_unsubscribe),
      OpDecl::make_sync("op_broadcast_send", op_broadcast_send),
      // A channel waiting for messages does not keep its runtime's loop running.
      OpDecl::make_async_unref("op_broadcast_recv", op_broadcast_recv),
  };
}

Extension broadcast_channel_extension(std::shared_ptr<BroadcastChannelHub> channel) {
  Extension e = extension_with_modules("kelp_broadcast_channel", {"broadcast_channel.js"});
  e.ops = broadcast_channel_ops();
  // The lambda is not mutable, so `channel` is copied on each run and op states set up from this
  // extension share one hub.
  e.op_state_init = [channel = std::move(channel)](OpState& state) { state.put(channel); };
  return e;
}

}  // namespace kelp::runtime::ext
