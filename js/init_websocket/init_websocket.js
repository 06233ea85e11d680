// Installs WebSocket and WebSocketStream.
import { WebSocket } from "ext:kelp_websocket/websocket.js";
import { WebSocketStream } from "ext:kelp_websocket/websocketstream.js";
import { applyToGlobal, nonEnumerable } from "ext:kelp/kelp.js";

applyToGlobal({
  WebSocket: nonEnumerable(WebSocket),
  WebSocketStream: nonEnumerable(WebSocketStream),
});
