// WebSocket upgrades are not available.
import { unsupportedClass, unsupportedFunction } from "ext:kelp_web/not_supported.js";

export const upgradeWebSocket = unsupportedFunction("Kelp.upgradeWebSocket");
