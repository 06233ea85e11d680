// Installs BroadcastChannel and the structured (de)serialisers for it.
import { BroadcastChannel } from "ext:kelp_broadcast_channel/broadcast_channel.js";
import { deserialize, serialize } from "ext:kelp_web/structured_clone.js";
import { applyToGlobal, nonEnumerable } from "ext:kelp/kelp.js";

function broadcast_serialize(value) {
  return Array.from(serialize(value));
}

function broadcast_deserialize(bytes, _unused = undefined) {
  return deserialize(new Uint8Array(bytes));
}

applyToGlobal({
  BroadcastChannel: nonEnumerable(BroadcastChannel),
  broadcast_serialize: nonEnumerable(broadcast_serialize),
  broadcast_deserialize: nonEnumerable(broadcast_deserialize),
});
