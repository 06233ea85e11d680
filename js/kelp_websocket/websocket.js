// WebSocket clients are not available yet.
import { unsupportedClass, unsupportedFunction } from "ext:kelp_web/not_supported.js";

export const WebSocket = unsupportedClass("WebSocket");
