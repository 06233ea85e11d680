// WebSocketStream is not available yet.
import { unsupportedClass, unsupportedFunction } from "ext:kelp_web/not_supported.js";

export const WebSocketStream = unsupportedClass("WebSocketStream");
